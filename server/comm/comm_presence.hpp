// Presence and sending to pages: who is online and visible, the "commUsers" list, the sends every
// other intercom operation goes through, and the push to a person whose pages are all hidden.
#pragma once

#include <optional>
#include <string>

#include "server/comm/comm_state.hpp"

namespace vorn {

// Texts, and their bytes, waiting for one page, at most. A page that falls this far behind is hung
// up on (it reconnects and catches up): a stalled page can't make the server hold texts for it
// without end, and no text it is sent goes missing while it stays connected.
inline constexpr std::size_t COMM_OUTBOUND_LIMIT = 512;
inline constexpr std::size_t COMM_OUTBOUND_BYTES = 4 * 1024 * 1024;

bool is_comm_name_online(CommState& comm, const std::string& name);
bool is_comm_name_visible(CommState& comm, const std::string& name);

// {"type":"commUsers","users":[...]} for every connection, bound or not.
Json build_comm_users(CommState& comm);
void comm_broadcast_users(CommState& comm);

void send_to_comm_connection(CommState& comm, const std::string& connection_id, const Json& message);
void send_to_comm_name(CommState& comm, const std::string& name, const Json& message,
                       const std::optional<std::string>& skip_connection = std::nullopt);
void send_to_all_comm_connections(CommState& comm, const Json& message);

// Hands a notification to the person's device when push is available; kind is "chat", "call" or "missed".
void notify_push_person(CommState& comm, const std::string& name, const std::string& title, const std::string& body,
                        const std::string& kind);

// "commVisible": the page shows (true, and for anything but a JSON false) or is hidden.
void comm_set_visible(CommState& comm, const std::string& connection_id, const Json& visible);

}  // namespace vorn
