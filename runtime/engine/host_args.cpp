/*
 * Turns the arguments of one host call into checked C++ values, or throws a HostError whose
 * message names the function, the argument and the problem. Typed reads check the kind first and
 * then copy the value out, so a bare variant access is never reached with the wrong type. Object
 * views reuse the same index-based reads: a field name is first resolved to an index, and an
 * absent field is appended as undefined on the way.
 */
#include "runtime/engine/host_args.hpp"

#include <cmath>

#include "common/json_parse.hpp"
#include "common/port.hpp"

namespace vorn {

void throw_error(const std::string& message, std::string code) {
    throw HostError(HostError::Kind::Error, message, std::move(code));
}
void throw_type_error(const std::string& message) { throw HostError(HostError::Kind::TypeError, message); }
void throw_range_error(const std::string& message) { throw HostError(HostError::Kind::RangeError, message); }

namespace {
// One shared static object, because at() returns a reference and needs something that outlives the
// call.
const JsValue& undefined_value() {
    static const JsValue value;
    return value;
}
}  // namespace

HostArgs::HostArgs(std::string function, std::vector<JsValue> values, std::vector<std::string> labels)
    : function_(std::move(function)), values_(std::move(values)), labels_(std::move(labels)) {}

const JsValue& HostArgs::at(std::size_t i) const { return i < values_.size() ? values_[i] : undefined_value(); }

// Falls back to a one-based position when no label was given, so index 0 reads "argument 1".
std::string HostArgs::label(std::size_t i) const {
    if (i < labels_.size() && !labels_[i].empty()) return labels_[i];
    return "argument " + std::to_string(i + 1);
}

void HostArgs::fail(std::size_t i, const char* what) const {
    throw_type_error(function_ + ": " + label(i) + " must be " + what + " (got " + at(i).type_name() + ")");
}

// Object views keep values_, labels_ and names_ parallel, so an index into names_ is also the
// index of the value. Appending may move the values: a reference from at() holds only until the
// next absent field is looked up.
std::size_t HostArgs::index_of(const std::string& field) const {
    for (std::size_t i = 0; i < names_.size(); ++i)
        if (names_[i] == field) return i;
    // An absent field reads as undefined, labelled with its name for the error text.
    if (labels_.size() < values_.size()) labels_.resize(values_.size());
    values_.emplace_back();
    labels_.push_back(view_label_ + "." + field);
    names_.push_back(field);
    return values_.size() - 1;
}

std::string HostArgs::text(std::size_t i) const {
    if (at(i).kind() != JsValue::Kind::String) fail(i, "a string");
    return at(i).as_string();
}

double HostArgs::number(std::size_t i) const {
    if (at(i).kind() != JsValue::Kind::Number) fail(i, "a number");
    return at(i).as_number();
}

std::uint32_t HostArgs::u32(std::size_t i) const {
    double n = number(i);
    // Written as a negated condition so that NaN, which fails every comparison, is rejected too;
    // 1.5 fails because its floor is 1.
    if (!(n >= 0 && n <= 4294967295.0 && std::floor(n) == n))
        throw_range_error(function_ + ": " + label(i) + " must be a whole number from 0 to 4294967295");
    return static_cast<std::uint32_t>(n);
}

std::uint16_t HostArgs::port(std::size_t i) const {
    // number() runs first, so a wrong type is a TypeError and only an unusable number becomes a
    // RangeError.
    auto port = parse_port(number(i));
    if (!port) throw_range_error(function_ + ": " + label(i) + " must be a whole number from 0 to 65535");
    return *port;
}

bool HostArgs::boolean(std::size_t i) const {
    if (at(i).kind() != JsValue::Kind::Boolean) fail(i, "a boolean");
    return at(i).as_bool();
}

Bytes HostArgs::bytes(std::size_t i) const {
    if (at(i).kind() != JsValue::Kind::Bytes) fail(i, "a Uint8Array");
    return at(i).as_bytes();
}

Json HostArgs::json_text(std::size_t i) const {
    std::string body = text(i);
    auto parsed = parse_json_guarded(body);
    auto* value = std::get_if<Json>(&parsed);
    if (!value) throw_type_error(function_ + ": " + label(i) + " must be JSON text");
    return std::move(*value);
}

TextPairs HostArgs::text_pairs(std::size_t i) const {
    auto parsed = parse_json_guarded(text(i));
    auto* list = std::get_if<Json>(&parsed);
    if (!list || !list->is_array()) return {};
    TextPairs pairs;
    for (const auto& pair : *list) {
        // One malformed pair drops those already collected: [["a","1"],["b",2]] gives an empty
        // list.
        if (!pair.is_array() || pair.size() != 2 || !pair[0].is_string() || !pair[1].is_string()) return {};
        pairs.emplace_back(pair[0].get<std::string>(), pair[1].get<std::string>());
    }
    return pairs;
}

// Only undefined and null count as absent; an empty string is returned as given, and another type
// still throws.
std::optional<std::string> HostArgs::optional_text(std::size_t i) const {
    if (at(i).is_nullish()) return std::nullopt;
    return text(i);
}
std::optional<double> HostArgs::optional_number(std::size_t i) const {
    if (at(i).is_nullish()) return std::nullopt;
    return number(i);
}
std::optional<bool> HostArgs::optional_boolean(std::size_t i) const {
    if (at(i).is_nullish()) return std::nullopt;
    return boolean(i);
}
std::optional<Bytes> HostArgs::optional_bytes(std::size_t i) const {
    if (at(i).is_nullish()) return std::nullopt;
    return bytes(i);
}

// Copies the fields into a view of its own, keeping function_ so that errors still name the
// original call.
HostArgs HostArgs::object(std::size_t i, const std::string& name) const {
    if (at(i).kind() != JsValue::Kind::Object) fail(i, "an object");
    std::vector<JsValue> values;
    std::vector<std::string> labels;
    std::vector<std::string> names;
    for (const auto& [key, value] : at(i).fields()) {
        values.push_back(value);
        labels.push_back(name + "." + key);
        names.push_back(key);
    }
    HostArgs view(function_, std::move(values), std::move(labels));
    view.names_ = std::move(names);
    view.view_label_ = name;
    return view;
}

}  // namespace vorn
