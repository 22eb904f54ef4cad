// The one JSON type of the program: objects keep their keys in insertion order.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

namespace vorn {

using Json = nlohmann::ordered_json;

// Compact text (no spaces); invalid UTF-8 inside strings is replaced, never thrown.
inline std::string to_compact(const Json& value) {
    return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

// Two-space indented text, as every store file is written.
inline std::string to_pretty(const Json& value) {
    return value.dump(2, ' ', false, Json::error_handler_t::replace);
}

// The member `key` of an object, or nullptr when the value is no object or lacks it.
inline const Json* member(const Json& object, std::string_view key) {
    if (!object.is_object()) return nullptr;
    auto it = object.find(key);
    return it == object.end() ? nullptr : &*it;
}

// The member `key`, or a null value when `member` finds none.
inline const Json& member_or_null(const Json& object, std::string_view key) {
    static const Json null_value;
    const Json* value = member(object, key);
    return value ? *value : null_value;
}

}  // namespace vorn
