// The one JSON type of the program: objects keep their keys in insertion order.
#pragma once

#include <nlohmann/json.hpp>
#include <string>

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

}  // namespace vorn
