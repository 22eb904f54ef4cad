// Native functions as the engine facade sees them: a name, a C++ callable and the one strict
// argument parser every host function reads its arguments with, so that a wrong argument gives
// the same kind of error text whichever function was called.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "runtime/engine/js_value.hpp"

namespace vorn {

// Thrown by host code; the engine's boundary turns it into the JavaScript error of that class.
// Nothing else may unwind into engine frames: any other exception becomes a plain Error.
class HostError : public std::runtime_error {
public:
    enum class Kind { Error, TypeError, RangeError };
    HostError(Kind kind, const std::string& message, std::string code = {})
        : std::runtime_error(message), kind_(kind), code_(std::move(code)) {}
    Kind kind() const { return kind_; }
    // When not empty, set as the error's "code" property (Node-style errors such as "ENOENT").
    const std::string& code() const { return code_; }

private:
    Kind kind_;
    std::string code_;
};

// Name and value pairs in order (header lists), as the prelude hands them over.
using TextPairs = std::vector<std::pair<std::string, std::string>>;

[[noreturn]] void throw_error(const std::string& message, std::string code = {});
[[noreturn]] void throw_type_error(const std::string& message);
[[noreturn]] void throw_range_error(const std::string& message);

// The arguments of one host call, already copied out of the engine. Every accessor is strict: a
// missing argument or one of another type throws a TypeError
// "{function}: {argument} must be {what} (got {type})". Optional accessors accept undefined and
// null as "not given".
class HostArgs {
public:
    HostArgs(std::string function, std::vector<JsValue> values, std::vector<std::string> labels = {});

    const std::string& function() const { return function_; }
    std::size_t size() const { return values_.size(); }
    const JsValue& at(std::size_t i) const;  // undefined past the end

    std::string text(std::size_t i) const;
    double number(std::size_t i) const;
    std::uint32_t u32(std::size_t i) const;  // a whole number in 0..4294967295, else a RangeError
    std::uint16_t port(std::size_t i) const;  // a whole number in 0..65535, else a RangeError
    bool boolean(std::size_t i) const;
    Bytes bytes(std::size_t i) const;  // a typed array, DataView or ArrayBuffer, copied
    Json json_text(std::size_t i) const;  // a string holding JSON; a parse failure is a TypeError
    // A string holding a JSON list of [name, value] strings (how the prelude sends header lists).
    // Only the argument's type is strict: text of any other shape reads as no pairs at all.
    TextPairs text_pairs(std::size_t i) const;

    std::optional<std::string> optional_text(std::size_t i) const;
    std::optional<double> optional_number(std::size_t i) const;
    std::optional<bool> optional_boolean(std::size_t i) const;
    std::optional<Bytes> optional_bytes(std::size_t i) const;

    // An options object read by field name: object(0).text("host") fails with
    // "sshOpen: options.host must be a string (got undefined)". Absent object fields read as undefined.
    HostArgs object(std::size_t i, const std::string& label = "options") const;
    std::string text(const std::string& field) const { return text(index_of(field)); }
    double number(const std::string& field) const { return number(index_of(field)); }
    std::uint32_t u32(const std::string& field) const { return u32(index_of(field)); }
    std::uint16_t port(const std::string& field) const { return port(index_of(field)); }
    bool boolean(const std::string& field) const { return boolean(index_of(field)); }
    Bytes bytes(const std::string& field) const { return bytes(index_of(field)); }
    std::optional<std::string> optional_text(const std::string& field) const { return optional_text(index_of(field)); }
    std::optional<double> optional_number(const std::string& field) const { return optional_number(index_of(field)); }
    std::optional<bool> optional_boolean(const std::string& field) const { return optional_boolean(index_of(field)); }
    std::optional<Bytes> optional_bytes(const std::string& field) const { return optional_bytes(index_of(field)); }
    const JsValue& at(const std::string& field) const { return at(index_of(field)); }

private:
    [[noreturn]] void fail(std::size_t i, const char* what) const;
    std::string label(std::size_t i) const;
    std::size_t index_of(const std::string& field) const;

    std::string function_;
    // Mutable so that a field asked for but absent can be added as undefined with its own label.
    mutable std::vector<JsValue> values_;
    mutable std::vector<std::string> labels_;  // per value: "argument 1", or "options.host" in object views
    mutable std::vector<std::string> names_;   // field names of an object view
    std::string view_label_;                   // "options" for an object view, empty for plain arguments
};

// A host function: reads its arguments, does its work, returns its result (undefined by default).
using HostFunction = std::function<JsValue(const HostArgs&)>;

// The functions of `__host`, in installation order.
class HostTable {
public:
    struct Entry {
        std::string name;
        HostFunction fn;
    };
    void add(std::string name, HostFunction fn) { entries_.push_back({std::move(name), std::move(fn)}); }
    const std::vector<Entry>& entries() const { return entries_; }

private:
    std::vector<Entry> entries_;
};

}  // namespace vorn
