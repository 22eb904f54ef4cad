// The conversation runner of the driver tests: each test table keeps its own row shape and turns
// its steps into Turns, which one runner plays against a TcpDevice in a fixed order.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/drivers/support/driver_harness.hpp"

namespace vorn::drivers_test {

// An event the driver must have emitted by the end of a turn.
struct ExpectedEvent {
    std::string id;
    Json params = nullptr;  // an event without parameters matches null and {}
    std::size_t count = 0;  // when not 0: emitted exactly this many times in all
};

// One turn of a conversation, taken in this order:
//  1. reconnect: the device drops the connection and takes the driver's next one;
//  2. device_first: blocks the device writes, all handled before the action;
//  3. the action, then sent_for_action: the exact bytes it wrote;
//  4. device_sends: blocks the device writes, all handled before the checks below;
//  5. sent: the exact bytes written since the last check (with nothing_more: and still exactly
//     those once the driver handled everything);
//  6. states, events, the log line, states that must never have been set, then `also`.
// A bytes check clears what it matched; a check of "" clears nothing, so a straggler written
// late still fails the next check.
struct Turn {
    bool reconnect = false;
    std::vector<std::string> device_first;
    std::string action;  // empty: no action
    Json params = Json::object();
    std::optional<std::string> sent_for_action;
    std::vector<std::string> device_sends;
    std::optional<std::string> sent;
    bool nothing_more = false;
    std::vector<ExpectedState> states;
    StateReport report = StateReport::New;
    std::vector<ExpectedEvent> events;
    std::string log;  // part of a log line expected by the end of the turn
    std::vector<ExpectedState> absent;
    std::function<void()> also;  // a table's own checks
};

// A turn that neither acts, speaks nor reconnects looks again at what the turns before it did:
// the states it names may hold values reported earlier.
inline void look_back_when_quiet(Turn& turn) {
    if (turn.action.empty() && turn.device_first.empty() && turn.device_sends.empty() && !turn.reconnect)
        turn.report = StateReport::Any;
}

// Each step of a table as a turn.
template <class Step, class ToTurn>
std::vector<Turn> turns_of(const std::vector<Step>& steps, ToTurn to_turn) {
    std::vector<Turn> turns;
    for (const auto& step : steps) turns.push_back(to_turn(step));
    return turns;
}

inline void expect_sent(TcpDevice& device, const std::string& bytes, const std::string& after) {
    ASSERT_TRUE(device.wait_received(bytes)) << after << " sent: " << device.received();
    if (!bytes.empty()) device.clear_received();
}

// The device takes the driver's next connection (dropping the one it had); with `on_connect`,
// what the driver writes first on every connection is checked.
inline void take_connection(TcpDevice& device, RunningDriver& driver,
                            const std::optional<std::string>& on_connect = std::nullopt) {
    device.drop();
    ASSERT_TRUE(device.accept());
    ASSERT_TRUE(driver.wait_connected());
    if (on_connect) {
        ASSERT_NO_FATAL_FAILURE(expect_sent(device, *on_connect, "on connect"));
    }
}

inline bool was_emitted(const std::vector<DriverEvent>& events, const ExpectedEvent& expected) {
    auto all = test::emitted(events, expected.id);
    if (expected.count != 0 && all.size() != expected.count) return false;
    for (auto& e : all) {
        bool same = e.params ? *e.params == expected.params
                             : expected.params.is_null() || expected.params == Json::object();
        if (same) return true;
    }
    return false;
}

// Plays the turns against a driver whose device holds its connection. Wrap the call in
// ASSERT_NO_FATAL_FAILURE: a turn that fails fatally ends the conversation.
inline void converse(TcpDevice& device, RunningDriver& driver, const std::vector<Turn>& turns,
                     const std::optional<std::string>& on_connect = std::nullopt) {
    for (std::size_t i = 0; i < turns.size(); ++i) {
        const Turn& turn = turns[i];
        SCOPED_TRACE("turn " + std::to_string(i));
        if (turn.reconnect) {
            ASSERT_NO_FATAL_FAILURE(take_connection(device, driver, on_connect));
        }
        if (!turn.device_first.empty()) {
            device.send_blocks(turn.device_first);
            ASSERT_TRUE(driver.wait_settled(device));
        }
        if (!turn.action.empty()) {
            auto reply = driver.call(turn.action, turn.params);
            ASSERT_TRUE(reply.ok) << turn.action << ": " << reply.error;
        }
        if (turn.sent_for_action) {
            ASSERT_NO_FATAL_FAILURE(expect_sent(device, *turn.sent_for_action, turn.action));
        }
        device.send_blocks(turn.device_sends);
        ASSERT_TRUE(driver.wait_settled(device));
        if (turn.sent && turn.nothing_more) {
            ASSERT_TRUE(device.wait_received(*turn.sent)) << "sent: " << device.received();
            ASSERT_TRUE(driver.wait_settled(device));
            ASSERT_EQ(device.received(), *turn.sent);
            device.clear_received();
        } else if (turn.sent) {
            ASSERT_NO_FATAL_FAILURE(expect_sent(device, *turn.sent, turn.action));
        }
        for (auto& s : turn.states) expect_state(driver.events, s, turn.report);
        for (auto& e : turn.events) {
            EXPECT_TRUE(driver.events.wait([&](const auto& events) { return was_emitted(events, e); }))
                << "event " << e.id << " " << e.params.dump() << " emitted " << driver.events.emitted(e.id).size()
                << " times";
        }
        if (!turn.log.empty()) {
            EXPECT_TRUE(driver.events.wait_log(turn.log)) << "no log line with: " << turn.log;
        }
        for (auto& s : turn.absent) {
            EXPECT_FALSE(driver.events.last_state(s.id, s.key)) << s.id << "#" << s.key.value_or("") << " was set";
        }
        if (turn.also) turn.also();
    }
}

}  // namespace vorn::drivers_test
