// The call log entries that every ended call leaves in the chat, the incoming-call push, and the
// ring sweep that ends calls nobody answers and reminds a callee whose pages are hidden.
#pragma once

#include <string>
#include <vector>

#include "server/comm/comm_state.hpp"

namespace vorn {

// A ringing call ends after a minute and re-rings every six seconds.
inline constexpr std::chrono::seconds COMM_RING_LIMIT{60};
inline constexpr std::chrono::seconds COMM_RE_RING{6};
inline constexpr std::chrono::seconds COMM_RING_SWEEP_PERIOD{1};

// "📞 A → B: call, 2:05", "📞 Missed video call: A → B (no answer)", ...
std::string call_log_text(const std::string& caller, const std::string& callee, bool video, const std::string& result,
                          std::int64_t seconds);

// Stores the entry in the chat, sends it to both parties' pages, and pushes a missed call.
void comm_call_log(CommState& comm, const std::string& caller, const std::string& callee, bool video,
                   const std::string& result, std::int64_t seconds);
void push_incoming_call(CommState& comm, const std::string& caller, const std::string& callee, bool video);

struct TimedOutCall {
    std::string caller, caller_connection, callee;
    bool video;
};
struct ReRingCall {
    std::string caller, callee;
    bool video;
};
// Whether the call stays in the list; fills the lists of what to do once the calls lock is released.
bool check_ringing_call(CommCall& call, SteadyTime now, std::vector<TimedOutCall>& timed_out,
                        std::vector<ReRingCall>& re_ring);
// One pass of the sweep.
void comm_ring_timeout(CommState& comm);

}  // namespace vorn
