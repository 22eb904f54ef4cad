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

// What a page may relay and one call may hold. A real ICE candidate is a few hundred bytes and a
// real SDP offer or answer tens of kilobytes; the caps leave room for them many times over while a
// page that floods a ringing call can't make it hold more than about a mebibyte. Sizes are those
// of the payload's compact JSON text; a signal over them is refused with "too large".
inline constexpr std::size_t COMM_MAX_CANDIDATE_BYTES = 64 * 1024;
inline constexpr std::size_t COMM_MAX_SIGNAL_BYTES = 256 * 1024;        // offers, answers, any other signal
inline constexpr std::size_t COMM_MAX_CALL_BUFFER_BYTES = 1024 * 1024;  // a ringing call's offer and candidates

// {"type":"commSignal","from":...,"signalType":...,"payload":...}
Json build_comm_signal(const std::string& from, const std::string& signal_type, const Json& payload);
// The connection on the other side of the call for this one (absent: the caller's, before an answer).
std::optional<std::string> find_call_peer_connection(const std::string& connection_id, const CommCall& call);
bool is_name_in_call(const std::vector<CommCall>& calls, const std::string& name);

// One "commSignal" from connection `connection_id` of person `sender` to the person `target`.
Json comm_signal(CommState& comm, const std::string& connection_id, const std::string& sender, const std::string& target,
                 const std::string& signal_type, const Json& payload);

}  // namespace vorn
