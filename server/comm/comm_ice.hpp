// ICE servers for the pages' WebRTC connections: a public STUN server and, when "comm.json" names
// one, a TURN server with short-lived credentials derived from its shared secret.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "server/comm/comm_state.hpp"

namespace vorn {

// The STUN server every page is given.
inline constexpr std::string_view COMM_STUN_URL = "stun:stun.l.google.com:19302";

// The settings of a "comm.json" value, or nullopt when it breaks their shape.
std::optional<CommSettings> parse_comm_settings(const Json& value);

// The TURN REST credential: username "{expiry}:{name}", credential base64(HMAC-SHA1(secret, username)).
std::string turn_username(std::int64_t unix_seconds, const std::string& name);
std::string turn_credential(const std::string& secret, const std::string& username);

// The "iceServers" list for a page whose person is `name` (or none).
Json comm_ice_servers(const CommState& comm, const std::optional<std::string>& name);

}  // namespace vorn
