// The "/ws" socket: a snapshot of every instance's states, then every live message;
// text messages with a "requestId" go to the comm and are answered with a "result".
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "server/http/http_types.hpp"
#include "server/live/live_socket_places.hpp"
#include "server/main/app_state.hpp"

namespace vorn {

std::vector<std::string> build_live_snapshot_messages(const std::vector<InstanceRecord>& records);

// Sockets beyond `limits` (in all, or of one session) are refused with 503 before the upgrade.
http::UpgradeHandler live_ws_handler(std::shared_ptr<AppState> state, LiveSocketLimits limits = {});

// Replies that every "/ws" socket of the process holds, not yet written. A socket holds a few at
// most: while they wait, it reads no further requests.
std::size_t live_replies_waiting();

// The reply to one incoming text, or nullopt when it asks for none.
std::optional<std::string> answer_live_request(CommState& comm, CommConnection& connection, std::string_view text);

}  // namespace vorn
