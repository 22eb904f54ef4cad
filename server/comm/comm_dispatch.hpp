// The comm request dispatcher: comm_dispatch (declared with CommState) registers the connection and
// routes each request type; this header holds what the request handlers share.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "common/json.hpp"

namespace vorn {

// Field cuts, in characters.
inline constexpr std::size_t COMM_DEVICE_ID_CHARS = 80;
inline constexpr std::size_t COMM_NAME_FIELD_CHARS = 80;
inline constexpr std::size_t COMM_TO_CHARS = 80;
inline constexpr std::size_t COMM_TEXT_CHARS = 2000;

// The string field cut to its first `chars` characters; nullopt when missing or not a string.
std::optional<std::string> get_string_field_truncated(const Json& request, std::string_view key, std::size_t chars);

inline Json comm_error(std::string_view text) { return Json{{"ok", false}, {"error", text}}; }
inline Json comm_ok() { return Json{{"ok", true}}; }

}  // namespace vorn
