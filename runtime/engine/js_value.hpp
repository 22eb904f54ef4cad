// A JavaScript value as plain C++ data: what host functions receive and return, and what the
// host passes into `__vorn` methods. Values cross the engine boundary by copy, so no engine
// object ever escapes the engine facade and nothing here needs rooting.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

namespace vorn {

using Json = nlohmann::ordered_json;
using Bytes = std::vector<std::uint8_t>;

class JsValue {
public:
    enum class Kind { Undefined, Null, Boolean, Number, String, Bytes, Array, Object, Other };
    using Array = std::vector<JsValue>;
    using Fields = std::vector<std::pair<std::string, JsValue>>;
    // A value the host can't carry (a function, a symbol, a too-deep object): only its type name.
    struct Other {
        std::string type_name;
    };

    JsValue() = default;  // undefined
    JsValue(std::nullptr_t) : value_(nullptr) {}
    JsValue(bool b) : value_(b) {}
    JsValue(double n) : value_(n) {}
    JsValue(int n) : value_(double(n)) {}
    JsValue(std::uint32_t n) : value_(double(n)) {}
    JsValue(std::int64_t n) : value_(double(n)) {}
    JsValue(std::uint64_t n) : value_(double(n)) {}
    JsValue(std::string s) : value_(std::move(s)) {}
    JsValue(const char* s) : value_(std::string(s)) {}
    JsValue(Bytes b) : value_(std::move(b)) {}
    JsValue(Array a) : value_(std::move(a)) {}
    JsValue(Fields f) : value_(std::move(f)) {}
    JsValue(Other o) : value_(std::move(o)) {}

    static JsValue undefined() { return {}; }
    static JsValue null() { return JsValue(nullptr); }
    // JSON null, booleans, numbers, strings, arrays and objects map one to one.
    static JsValue from_json(const Json& json);

    Kind kind() const { return Kind(value_.index()); }
    bool is_undefined() const { return kind() == Kind::Undefined; }
    bool is_nullish() const { return kind() == Kind::Undefined || kind() == Kind::Null; }

    // Accessors for a known kind; callers check kind() first (or use HostArgs, which does).
    bool as_bool() const { return std::get<bool>(value_); }
    double as_number() const { return std::get<double>(value_); }
    const std::string& as_string() const { return std::get<std::string>(value_); }
    const Bytes& as_bytes() const { return std::get<Bytes>(value_); }
    Bytes& as_bytes() { return std::get<Bytes>(value_); }
    const Array& items() const { return std::get<Array>(value_); }
    const Fields& fields() const { return std::get<Fields>(value_); }
    // The named property of an object, or nullptr (also for a non-object).
    const JsValue* field(const std::string& name) const;

    // "undefined", "null", "boolean", "number", "string", "Uint8Array", "array", "object", or the
    // carried type name of an Other: used in conversion errors.
    std::string type_name() const;

    // The JSON form: bytes become an array of numbers, undefined and Others become null.
    Json to_json() const;

private:
    std::variant<std::monostate, std::nullptr_t, bool, double, std::string, Bytes, Array, Fields, Other> value_;
};

}  // namespace vorn
