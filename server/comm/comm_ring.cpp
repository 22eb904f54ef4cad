/*
 * Writes call results into the chat and runs the sweep that ends or repeats ringing. Each pass
 * sorts the calls under the calls lock into timed-out and re-ring lists, then sends signals, log
 * entries and pushes from those copies after the release. A timed-out call leaves the list before
 * anyone is told, so a later pass can't report it again. Call ages come from the state's clock,
 * while the loop is paced by the system's steady clock.
 */
#include "server/comm/comm_ring.hpp"

#include <cstdio>
#include <iostream>

#include "server/comm/comm_calls.hpp"
#include "server/comm/comm_chat.hpp"
#include "server/comm/comm_presence.hpp"
#include "server/util/async.hpp"

namespace vorn {

std::string call_log_text(const std::string& caller, const std::string& callee, bool video, const std::string& result,
                          std::int64_t seconds) {
    std::string kind = video ? "video call" : "call";
    std::string parties = caller + " → " + callee;
    if (result == "answered") {
        char clock[32];
        // Minutes are not turned into hours: 125 seconds give "2:05" and 3725 give "62:05".
        std::snprintf(clock, sizeof clock, "%lld:%02lld", static_cast<long long>(seconds / 60),
                      static_cast<long long>(seconds % 60));
        return "📞 " + parties + ": " + kind + ", " + clock;
    }
    // Results other than these three, such as the sweep's "missed", read as "no answer".
    std::string reason = result == "cancelled" || result == "declined" || result == "busy" ? result : "no answer";
    return "📞 Missed " + kind + ": " + parties + " (" + reason + ")";
}

void comm_call_log(CommState& comm, const std::string& caller, const std::string& callee, bool video,
                   const std::string& result, std::int64_t seconds) {
    // One entry with one id is both stored and sent, so the pages and the history hold the same
    // message.
    Json entry = {{"type", "commChatMessage"},
                  {"id", make_random_id()},
                  {"from", caller},
                  {"fromName", caller},
                  {"to", callee},
                  {"text", call_log_text(caller, callee, video, result, seconds)},
                  {"timestamp", comm.clock.unix_ms()},
                  {"system", true},
                  {"call", {{"result", result}, {"video", video}, {"secs", seconds}}}};
    comm_add_chat_message(comm, entry);
    send_to_comm_name(comm, caller, entry);
    send_to_comm_name(comm, callee, entry);
    // A callee with a visible page sees the entry there, so the push is kept for when none is
    // visible.
    if (result != "answered" && !is_comm_name_visible(comm, callee))
        notify_push_person(comm, callee, "📞 " + caller, "Missed call", "missed");
}

void push_incoming_call(CommState& comm, const std::string& caller, const std::string& callee, bool video) {
    notify_push_person(comm, callee, "📞 " + caller, std::string(video ? "Video call" : "Voice call") + " - tap to answer",
                       "call");
}

// The calls lock must be held, since this reads the call and moves its last_ring. An answered call
// stays, however old it is.
bool check_ringing_call(CommCall& call, SteadyTime now, std::vector<TimedOutCall>& timed_out,
                        std::vector<ReRingCall>& re_ring) {
    using std::chrono::duration_cast;
    using std::chrono::seconds;
    if (call.answered_at) return true;
    // Tested before the re-ring: a call that reaches 60 seconds with its last ring at 54 is due
    // for both, and only ends.
    if (duration_cast<seconds>(now - call.started) >= COMM_RING_LIMIT) {
        timed_out.push_back({call.caller, call.caller_connection, call.callee, call.video});
        return false;
    }
    if (duration_cast<seconds>(now - call.last_ring) >= COMM_RE_RING) {
        // Counts from this pass rather than from the due time, so a late pass causes one re-ring,
        // not several.
        call.last_ring = now;
        re_ring.push_back({call.caller, call.callee, call.video});
    }
    return true;
}

void comm_ring_timeout(CommState& comm) {
    std::vector<TimedOutCall> timed_out;
    std::vector<ReRingCall> re_ring;
    {
        std::lock_guard lock(comm.calls_mutex);
        SteadyTime now = comm.clock.steady();
        std::erase_if(comm.calls, [&](CommCall& call) { return !check_ringing_call(call, now, timed_out, re_ring); });
    }
    const Json empty = Json::object();
    for (auto& call : timed_out) {
        // The caller is told on the connection that placed the call, the callee on every page,
        // since all of them may be ringing. Each signal names the other party.
        send_to_comm_connection(comm, call.caller_connection, build_comm_signal(call.callee, "timeout", empty));
        send_to_comm_name(comm, call.callee, build_comm_signal(call.caller, "timeout", empty));
        comm_call_log(comm, call.caller, call.callee, call.video, "missed", 0);
    }
    // Visibility is asked only now; a re-ring skipped for a visible page has still restarted the
    // six seconds.
    for (auto& call : re_ring)
        if (!is_comm_name_visible(comm, call.callee)) push_incoming_call(comm, call.caller, call.callee, call.video);
}

namespace {

// The shared pointer is held by the coroutine, which keeps the state alive as long as the loop
// runs.
asio::awaitable<void> ring_sweep(std::shared_ptr<CommState> comm) {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    auto next = std::chrono::steady_clock::now();
    for (;;) {
        // An exception costs one pass; uncaught, it would end the loop and calls would ring on
        // without a limit.
        try {
            comm_ring_timeout(*comm);
        } catch (const std::exception& e) {
            std::cerr << "[comm] ring sweep: " << e.what() << "\n";
        }
        // A stall is not caught up: the next pass runs a period after this one.
        next += COMM_RING_SWEEP_PERIOD;
        // If the pass due at 10.0 s ends at 13.4, the next would be 11.0, already past, so it is
        // set to 14.4.
        if (auto now = std::chrono::steady_clock::now(); next < now) next = now + COMM_RING_SWEEP_PERIOD;
        timer.expires_at(next);
        // The error arrives as a value instead of an exception, so a cancelled timer ends the loop
        // quietly.
        auto [ec] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
        if (ec == asio::error::operation_aborted) co_return;
    }
}

}  // namespace

void run_comm_ring_task(asio::io_context& io, std::shared_ptr<CommState> comm) {
    asio::co_spawn(io, ring_sweep(std::move(comm)), asio::detached);
}

}  // namespace vorn
