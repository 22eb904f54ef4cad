/*
 * Relays call signals between the pages of two people and keeps the ringing and running calls in
 * comm.calls, guarded by calls_mutex. comm_signal finds the call between sender and target,
 * changes it under the lock, copies what it still needs, unlocks and only then sends. A call
 * starts with an offer, counts as answered once answered_at is set, and leaves the list through an
 * ending signal or through comm_disconnect when one of its two pages closes. Both ways out tell
 * the other side and write the call's log entry.
 */
#include "server/comm/comm_calls.hpp"

#include <algorithm>
#include <iostream>

#include "server/comm/comm_dispatch.hpp"
#include "server/comm/comm_people.hpp"
#include "server/comm/comm_presence.hpp"
#include "server/comm/comm_ring.hpp"
#include "server/util/text.hpp"

namespace vorn {

namespace {

const Json EMPTY_PAYLOAD = Json::object();

// Whole seconds since the answer.
std::int64_t talk_seconds(const CommState& comm, const CommCall& call) {
    // A call that was not answered has no talk time. The cast below drops fractions, so 59.9
    // seconds count as 59.
    if (!call.answered_at) return 0;
    auto secs = std::chrono::duration_cast<std::chrono::seconds>(comm.clock.steady() - *call.answered_at).count();
    return std::max<std::int64_t>(0, secs);
}

// In an existing call these types lead to end_call, while other types are passed on without ending
// it.
bool is_ending_signal(const std::string& type) {
    return type == "busy" || type == "hangup" || type == "timeout" || type == "decline";
}

// The first call between the two names, either way round.
std::vector<CommCall>::iterator find_call_between(std::vector<CommCall>& calls, const std::string& a, const std::string& b) {
    // Both orders are tried because either side may send: a call from A to B is found for (A, B)
    // and for (B, A). The iterator holds only while the calls lock is held and the vector is
    // unchanged.
    return std::find_if(calls.begin(), calls.end(), [&](const CommCall& call) {
        return (call.caller == a && call.callee == b) || (call.callee == a && call.caller == b);
    });
}

// Whether this is the first offer from `sender` to `target` that finds `target` busy in its
// current call; later ones are answered "busy" but not logged again, so that repeated offers can't
// push the household's messages out of the chat. Calls lock held; `target` is in a call.
bool is_first_busy_offer(std::vector<CommCall>& calls, const std::string& sender, const std::string& target) {
    auto busy = std::find_if(calls.begin(), calls.end(),
                             [&](const CommCall& call) { return call.caller == target || call.callee == target; });
    // The result is used without an end() check, hence the precondition that the target is in a
    // call. emplace reports true only for a new entry, so three offers from A to a busy B give
    // true, false, false. The entries live in the call and go with it.
    return busy->busy_logged.emplace(sender, target).second;
}

// A new call from `sender` to `target`.
Json start_call(CommState& comm, std::unique_lock<std::mutex>& calls_lock, const std::string& connection_id,
                const std::string& sender, const std::string& target, const Json& payload, std::size_t payload_bytes) {
    // Calling yourself would make one name both sides of the call, which the name comparisons in
    // end_call could not tell apart.
    if (target == sender) return Json{{"ok", false}, {"error", "unknown"}};
    {
        std::lock_guard people_lock(comm.people_mutex);  // calls, then people
        if (!comm.people.count(target)) return Json{{"ok", false}, {"error", "unknown"}};
    }
    bool video = member_or_null(payload, "video") == true;
    // Ringing calls count too, so this also refuses a second offer to the same target, and an
    // offer from B to A while A's call is still ringing at B.
    if (is_name_in_call(comm.calls, sender)) return Json{{"ok", false}, {"error", "in a call"}};
    if (is_name_in_call(comm.calls, target)) {
        // Has to run before the unlock, since it searches comm.calls and writes into the call
        // found there.
        bool log = is_first_busy_offer(comm.calls, sender, target);
        calls_lock.unlock();
        // Sent in the target's name to the offering page alone. The request itself still answers
        // ok, and the page learns the outcome from the signal.
        send_to_comm_connection(comm, connection_id, build_comm_signal(target, "busy", EMPTY_PAYLOAD));
        if (log) comm_call_log(comm, sender, target, video, "busy", 0);
        return Json{{"ok", true}};
    }
    SteadyTime now = comm.clock.steady();
    // The offer is kept in the call and its size starts the buffered byte count, so it shares the
    // call's limit with the candidates added later.
    comm.calls.push_back(CommCall{sender, connection_id, target, payload, {}, std::nullopt, video, now, now, std::nullopt,
                                  payload_bytes, {}});
    calls_lock.unlock();
    // Goes to the name rather than to one connection, because whichever page of the callee answers
    // first becomes the other side.
    send_to_comm_name(comm, target, build_comm_signal(sender, "offer", payload));
    if (!is_comm_name_visible(comm, target)) push_incoming_call(comm, sender, target, video);
    return Json{{"ok", true}};
}

// Needs the calls lock held and a valid `found`, and gives up both: the call is erased and the
// lock released before anything is sent. What is sent and logged depends on whether the call was
// answered and, if not, on which side ended it.
void end_call(CommState& comm, std::unique_lock<std::mutex>& calls_lock, std::vector<CommCall>::iterator found,
              const std::string& connection_id, const std::string& sender, const std::string& type) {
    // Moved out first, because erase destroys the entry and the rest runs without the lock.
    CommCall call = std::move(*found);
    comm.calls.erase(found);
    calls_lock.unlock();
    if (call.answered_at) {
        // If the callee ends an answered call, the caller's page is told; if the caller does, the
        // page that answered. Whatever ending type came in, the other side gets "hangup" here.
        auto other = sender != call.caller ? std::optional(call.caller_connection) : call.answering_connection;
        if (other) send_to_comm_connection(comm, *other, build_comm_signal(sender, "hangup", EMPTY_PAYLOAD));
        comm_call_log(comm, call.caller, call.callee, call.video, "answered", talk_seconds(comm, call));
    } else if (sender == call.caller) {
        // The caller gave up.
        std::string signal = type == "timeout" ? "timeout" : "hangup";
        // Without an answer there is no single page to tell, so the signal goes to the callee's
        // name. Only "timeout" keeps its type and is logged as missed; the other ending types
        // become a hangup logged as cancelled.
        send_to_comm_name(comm, call.callee, build_comm_signal(sender, signal, EMPTY_PAYLOAD));
        comm_call_log(comm, call.caller, call.callee, call.video, type == "timeout" ? "missed" : "cancelled", 0);
    } else {
        // The callee refused: its other pages stop ringing.
        std::string signal = type == "busy" ? "busy" : "decline";
        // A "hangup" or "timeout" from the callee of a ringing call counts as a refusal too, and
        // reaches the caller as "decline".
        send_to_comm_connection(comm, call.caller_connection, build_comm_signal(sender, signal, EMPTY_PAYLOAD));
        send_to_comm_name(comm, sender, build_comm_signal(call.caller, "answered-elsewhere", EMPTY_PAYLOAD), connection_id);
        comm_call_log(comm, call.caller, call.callee, call.video, type == "busy" ? "busy" : "declined", 0);
    }
}

}  // namespace

Json build_comm_signal(const std::string& from, const std::string& signal_type, const Json& payload) {
    return Json{{"type", "commSignal"}, {"from", from}, {"signalType", signal_type}, {"payload", payload}};
}

// Compares connections, not names. With caller page c1 and answering page d1, c1 gives d1 and d1
// gives c1; before the answer c1 gives nullopt, while a page of the callee already gives c1.
std::optional<std::string> find_call_peer_connection(const std::string& connection_id, const CommCall& call) {
    if (connection_id != call.caller_connection) return call.caller_connection;
    return call.answering_connection;
}

bool is_name_in_call(const std::vector<CommCall>& calls, const std::string& name) {
    return std::any_of(calls.begin(), calls.end(),
                       [&](const CommCall& call) { return call.caller == name || call.callee == name; });
}

Json comm_signal(CommState& comm, const std::string& connection_id, const std::string& sender, const std::string& target,
                 const std::string& signal_type, const Json& payload) {
    // Measured before the lock is taken, so writing out a large payload doesn't hold up other
    // calls.
    std::size_t payload_bytes = to_compact(payload).size();
    bool candidate = signal_type == "ice-candidate";
    if (payload_bytes > (candidate ? COMM_MAX_CANDIDATE_BYTES : COMM_MAX_SIGNAL_BYTES)) return comm_error("too large");

    std::unique_lock calls_lock(comm.calls_mutex);
    auto found = find_call_between(comm.calls, sender, target);
    bool has_call = found != comm.calls.end();

    if (signal_type == "offer") {
        if (member_or_null(payload, "restart") != true)
            return start_call(comm, calls_lock, connection_id, sender, target, payload, payload_bytes);
        // A renegotiation inside a call goes to the other side only.
        std::optional<std::string> peer = has_call ? find_call_peer_connection(connection_id, *found) : std::nullopt;
        // `found` must not be used after this point, which is why the peer was copied out. A
        // restart without a call is dropped and still answered ok.
        calls_lock.unlock();
        if (peer) send_to_comm_connection(comm, *peer, build_comm_signal(sender, "offer", payload));
        return Json{{"ok", true}};
    }

    if (signal_type == "answer") {
        if (!has_call) return Json{{"ok", false}, {"error", "no call"}};
        if (!found->answered_at) {
            // Only the callee can accept a ringing call; the caller can't answer its own.
            if (found->callee != sender) return Json{{"ok", false}, {"error", "no call"}};
            // Both fields are set under one lock: the first starts the talk time, the second makes
            // this page the callee's side for later signals.
            found->answered_at = comm.clock.steady();
            found->answering_connection = connection_id;
            std::string caller_connection = found->caller_connection;
            calls_lock.unlock();
            send_to_comm_connection(comm, caller_connection, build_comm_signal(sender, "answer", payload));
            send_to_comm_name(comm, sender, build_comm_signal(target, "answered-elsewhere", EMPTY_PAYLOAD), connection_id);
            return Json{{"ok", true}};
        }
        // An answer in a call that is already answered, such as the reply to a restart offer, is
        // relayed without touching the start time or the answering page.
        auto peer = find_call_peer_connection(connection_id, *found);
        calls_lock.unlock();
        if (peer) send_to_comm_connection(comm, *peer, build_comm_signal(sender, "answer", payload));
        return Json{{"ok", true}};
    }

    // If both sides hang up at once, the second signal finds the call gone; that is a normal end,
    // not an error.
    if (!has_call) return Json{{"ok", true}};

    if (is_ending_signal(signal_type)) {
        end_call(comm, calls_lock, found, connection_id, sender, signal_type);
        return Json{{"ok", true}};
    }

    if (candidate && connection_id == found->caller_connection && !found->answering_connection) {
        // The caller's candidates before an answer reach every page of the callee, and are kept for
        // a page that opens later, as long as the call's buffer has room.
        if (found->candidates.size() < COMM_BUFFERED_CANDIDATES) {
            // With 64 candidates kept, further ones skip this check and are only relayed; below
            // that, one over the byte limit is refused and not relayed. After a 256 KiB offer,
            // twelve candidates of 64 KiB fill the 1 MiB exactly and a thirteenth is refused.
            if (found->buffered_bytes + payload_bytes > COMM_MAX_CALL_BUFFER_BYTES) return comm_error("too large");
            found->candidates.push_back(payload);
            found->buffered_bytes += payload_bytes;
        }
        std::string callee = found->callee;
        calls_lock.unlock();
        send_to_comm_name(comm, callee, build_comm_signal(sender, signal_type, payload));
        return Json{{"ok", true}};
    }

    // Candidates after the answer and every other signal go to the other side of the call.
    auto peer = find_call_peer_connection(connection_id, *found);
    calls_lock.unlock();
    if (peer) send_to_comm_connection(comm, *peer, build_comm_signal(sender, signal_type, payload));
    return Json{{"ok", true}};
}

namespace {

void disconnect(CommState& comm, CommConnection& connection) {
    // An id is given with the first request, so a page that made none has nothing to clear up.
    if (!connection.id) return;
    const std::string& id = *connection.id;
    std::string name;
    {
        std::lock_guard lock(comm.clients_mutex);
        auto it = comm.clients.find(id);
        if (it == comm.clients.end()) return;
        // The name is taken out before the entry is erased. A page without one can't be in a call,
        // as signals are refused until a name is chosen.
        std::optional<std::string> bound = std::move(it->second.name);
        comm.clients.erase(it);
        if (!bound) return;
        name = std::move(*bound);
    }
    std::vector<CommCall> ended;
    {
        std::lock_guard lock(comm.calls_mutex);
        // Moves the calls of this connection to the tail and keeps the others in order. An
        // unanswered call has no answering connection, so closing one of the callee's pages
        // doesn't end it.
        auto kept = std::stable_partition(comm.calls.begin(), comm.calls.end(), [&](const CommCall& call) {
            return call.caller_connection != id && call.answering_connection != id;
        });
        std::move(kept, comm.calls.end(), std::back_inserter(ended));
        comm.calls.erase(kept, comm.calls.end());
    }
    for (auto& call : ended) {
        if (call.caller_connection == id) {
            Json hangup = build_comm_signal(call.caller, "hangup", EMPTY_PAYLOAD);
            // An answered call has one page to tell; an unanswered one may be ringing on several,
            // so the callee's name is told.
            if (call.answering_connection) send_to_comm_connection(comm, *call.answering_connection, hangup);
            else send_to_comm_name(comm, call.callee, hangup);
        } else {
            send_to_comm_connection(comm, call.caller_connection, build_comm_signal(call.callee, "hangup", EMPTY_PAYLOAD));
        }
        // An unanswered call gets here only because its caller's page closed, so it is logged like
        // a caller giving up.
        if (call.answered_at) comm_call_log(comm, call.caller, call.callee, call.video, "answered", talk_seconds(comm, call));
        else comm_call_log(comm, call.caller, call.callee, call.video, "cancelled", 0);
    }
    touch_person(comm, name);
    comm_broadcast_users(comm);
}

}  // namespace

// Exceptions derived from std::exception are logged and go no further, so closing a page doesn't
// throw them at its caller.
void comm_disconnect(CommState& comm, CommConnection& connection) {
    try {
        disconnect(comm, connection);
    } catch (const std::exception& e) {
        std::cerr << "[comm] a closing page: " << e.what() << "\n";
    }
}

}  // namespace vorn
