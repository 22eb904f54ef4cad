/*
 * Converts between JsValue and JSON by recursing through arrays and objects, and answers lookups
 * by field name and type name. The round trip is not exact, since bytes return from JSON as a
 * plain array and undefined returns as null.
 */
#include "runtime/engine/js_value.hpp"

namespace vorn {

JsValue JsValue::from_json(const Json& json) {
    switch (json.type()) {
    case Json::value_t::null:
    case Json::value_t::discarded:
        return null();
    case Json::value_t::boolean:
        return JsValue(json.get<bool>());
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
    case Json::value_t::number_float:
        // Integers become doubles as well, so those beyond 2^53 can round: 9007199254740993 turns
        // into 9007199254740992.
        return JsValue(json.get<double>());
    case Json::value_t::string:
        return JsValue(json.get<std::string>());
    case Json::value_t::binary:
        return JsValue(Bytes(json.get_binary().begin(), json.get_binary().end()));
    case Json::value_t::array: {
        Array items;
        items.reserve(json.size());
        for (const auto& item : json) items.push_back(from_json(item));
        return JsValue(std::move(items));
    }
    case Json::value_t::object: {
        Fields fields;
        fields.reserve(json.size());
        for (const auto& [key, item] : json.items()) fields.emplace_back(key, from_json(item));
        return JsValue(std::move(fields));
    }
    }
    return null();
}

// Linear search returning the first match; the pointer refers into this value and lasts only while
// its fields stay unchanged.
const JsValue* JsValue::field(const std::string& name) const {
    if (kind() != Kind::Object) return nullptr;
    for (const auto& [key, value] : fields())
        if (key == name) return &value;
    return nullptr;
}

std::string JsValue::type_name() const {
    // kind() is the variant's index, so the order of Kind must follow the order of the variant's
    // alternatives.
    switch (kind()) {
    case Kind::Undefined: return "undefined";
    case Kind::Null: return "null";
    case Kind::Boolean: return "boolean";
    case Kind::Number: return "number";
    case Kind::String: return "string";
    case Kind::Bytes: return "Uint8Array";
    case Kind::Array: return "array";
    case Kind::Object: return "object";
    case Kind::Other: return std::get<Other>(value_).type_name;
    }
    return "unknown";
}

Json JsValue::to_json() const {
    switch (kind()) {
    case Kind::Boolean: return as_bool();
    case Kind::Number: return as_number();
    case Kind::String: return as_string();
    // Bytes {1, 255} become [1,255], which from_json reads back as an Array of numbers.
    case Kind::Bytes: {
        Json out = Json::array();
        for (auto b : as_bytes()) out.push_back(b);
        return out;
    }
    case Kind::Array: {
        Json out = Json::array();
        for (const auto& item : items()) out.push_back(item.to_json());
        return out;
    }
    case Kind::Object: {
        Json out = Json::object();
        // Assignment by key means a repeated name keeps its last value, whereas field() finds the
        // first.
        for (const auto& [key, value] : fields()) out[key] = value.to_json();
        return out;
    }
    // Undefined, Null and Other all end here as JSON null, so an Other loses its type name.
    default: return nullptr;
    }
}

}  // namespace vorn
