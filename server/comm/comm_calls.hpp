// Call signalling: the calls that ring or run, the "commSignal" request that relays offers, answers,
// ICE candidates and the ending signals between the caller's page and the callee's pages, and the
// end of a closing page's calls. The media flow between the browsers; the server only relays.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "server/comm/comm_state.hpp"

namespace vorn {

// ICE candidates kept for a callee page that opens before the answer; later ones are still relayed
// to the pages open now, only not kept.
inline constexpr std::size_t COMM_BUFFERED_CANDIDATES = 64;

// {"type":"commSignal","from":...,"signalType":...,"payload":...}
Json build_comm_signal(const std::string& from, const std::string& signal_type, const Json& payload);
// The connection on the other side of the call for this one (absent: the caller's, before an answer).
std::optional<std::string> find_call_peer_connection(const std::string& connection_id, const CommCall& call);
bool is_name_in_call(const std::vector<CommCall>& calls, const std::string& name);

// One "commSignal" from connection `connection_id` of person `sender` to the person `target`.
Json comm_signal(CommState& comm, const std::string& connection_id, const std::string& sender, const std::string& target,
                 const std::string& signal_type, const Json& payload);

}  // namespace vorn
