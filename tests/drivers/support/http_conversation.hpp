// The conversation runner of the HTTP driver tests: a driver of the transport "http" runs against a
// LoopbackHttpDevice that plays its device, and each turn of a table row says what the device
// answers, what the driver is told to do, which requests must reach the device, in which order, and
// what the driver must report.
#pragma once

#include <functional>
#include <ostream>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "tests/drivers/support/conversation.hpp"
#include "tests/drivers/support/driver_harness.hpp"
#include "tests/support/loopback_http_device.hpp"

namespace vorn::drivers_test {

using test::DeviceReply;
using test::DeviceRequest;
using test::LoopbackHttpDevice;

inline Json http_config(unsigned short port, Json settings = Json::object()) {
    return Json{{"connection", {{"transport", "http"}, {"host", "127.0.0.1"}, {"port", port}}}, {"settings", std::move(settings)}};
}

// What the device answers to one method and target from this turn on: the reply, or when given
// what the responder makes of each request.
struct Answer {
    std::string method;
    std::string target;
    DeviceReply reply = {};
    LoopbackHttpDevice::Responder responder = nullptr;
};

inline void set_answer(LoopbackHttpDevice& device, const Answer& a) {
    if (a.responder) device.answer(a.method, a.target, a.responder);
    else device.answer(a.method, a.target, a.reply);
}

// A request that must reach the device: the next one of its method and target, after the requests
// the turns before matched. A body of std::nullopt is not checked; headers listed must be present
// with these values (names in lower case), others may come too.
struct Expected {
    std::string method;
    std::string target;
    std::optional<std::string> body = std::nullopt;
    std::vector<std::pair<std::string, std::string>> headers = {};
};

// One turn, taken in this order: the answers are set; the action is called; the requests are
// awaited, each after the one before it; `more_polls` further requests of the poll are awaited
// (each poll waits for the one before it, so the reply to the first of them has been handled by
// the time the second comes); then the states, events, log line, action error and `also`.
struct HttpTurn {
    std::vector<Answer> answers;
    std::string action;  // empty: no action
    Json params = Json::object();
    std::vector<Expected> requests;
    std::size_t more_polls = 0;
    std::vector<ExpectedState> states;
    std::vector<ExpectedEvent> events;
    std::string log;    // part of a log line expected by the end of the turn
    std::string error;  // part of the error the action must end with
    std::vector<ExpectedState> absent;
    std::function<void(LoopbackHttpDevice&, RunningDriver&)> also;
};

// The request a driver polls with, counted by `more_polls`.
struct PollRequest {
    std::string method = "GET";
    std::string target;
};

inline std::string shown(const DeviceRequest& r) { return r.method + " " + r.target + " " + r.body; }

inline void expect_request(LoopbackHttpDevice& device, const Expected& expected, std::size_t& after) {
    auto got = device.next(expected.method, expected.target);
    ASSERT_TRUE(got) << "no " << expected.method << " " << expected.target << "; requests so far: " << [&] {
        std::string all;
        for (auto& r : device.requests()) all += "\n  " + shown(r);
        return all;
    }();
    EXPECT_GT(got->number, after) << expected.method << " " << expected.target << " came before the request it follows";
    after = got->number;
    if (expected.body) EXPECT_EQ(got->body, *expected.body) << expected.method << " " << expected.target;
    for (auto& [name, value] : expected.headers) EXPECT_EQ(got->header(name), value) << "header " << name;
}

inline void converse_http(LoopbackHttpDevice& device, RunningDriver& driver, const PollRequest& poll,
                          const std::vector<HttpTurn>& turns) {
    for (std::size_t i = 0; i < turns.size(); ++i) {
        const HttpTurn& turn = turns[i];
        SCOPED_TRACE("turn " + std::to_string(i));
        for (auto& a : turn.answers) set_answer(device, a);
        std::size_t errors_before = driver.events.errors().size();
        if (!turn.action.empty()) {
            auto reply = driver.call(turn.action, turn.params);
            ASSERT_TRUE(reply.ok) << turn.action << ": " << reply.error;
        }
        std::size_t after = 0;
        for (auto& expected : turn.requests) ASSERT_NO_FATAL_FAILURE(expect_request(device, expected, after));
        if (turn.more_polls > 0) {
            auto polls = device.count(poll.method, poll.target);
            ASSERT_TRUE(device.wait_count(poll.method, poll.target, polls + turn.more_polls))
                << "the driver stopped polling " << poll.target;
        }
        for (auto& s : turn.states) expect_state(driver.events, s);
        for (auto& e : turn.events) {
            EXPECT_TRUE(driver.events.wait([&](const auto& events) { return was_emitted(events, e); }))
                << "event " << e.id << " " << e.params.dump() << " emitted " << driver.events.emitted(e.id).size()
                << " times";
        }
        if (!turn.log.empty()) EXPECT_TRUE(driver.events.wait_log(turn.log)) << "no log line with: " << turn.log;
        if (!turn.error.empty()) {
            const std::string where = "action:" + turn.action;
            EXPECT_TRUE(driver.events.wait([&](const std::vector<DriverEvent>& events) {
                auto errors = test::of_kind<DriverErrorEvent>(events);
                for (std::size_t k = errors_before; k < errors.size(); ++k)
                    if (errors[k].where == where && errors[k].message.find(turn.error) != std::string::npos) return true;
                return false;
            })) << where << " did not fail with: " << turn.error;
        }
        for (auto& s : turn.absent)
            EXPECT_FALSE(driver.events.last_state(s.id, s.key)) << s.id << "#" << s.key.value_or("") << " was set";
        if (turn.also) turn.also(device, driver);
    }
}

// A row of an HTTP driver table: one driver, its settings and its conversation.
struct ConversationRow {
    std::string name;
    std::string driver;
    Json settings = Json::object();
    PollRequest poll;
    std::vector<HttpTurn> turns;
    // Driver timers this many times faster (fixed periods, time limits). At most 10: a driver's
    // 10 s limit on each request must stay well above what a loaded machine takes on loopback.
    double clock_speed = 1.0;
    std::string secret = {};    // a setting value that must never show
    bool port_in_host = false;  // the connection has no port field: the host carries it
};

inline void PrintTo(const ConversationRow& row, std::ostream* os) { *os << row.name; }

inline Json with(Json settings, const Json& more) {
    settings.update(more);
    return settings;
}

// Plays a row: the first turn's answers are in place before the driver starts, and the only
// driver errors are those of actions a turn expects to fail.
inline void play_row(const ConversationRow& row) {
    LoopbackHttpDevice device;
    for (auto& a : row.turns.front().answers) set_answer(device, a);
    FastClock clock(row.clock_speed);
    Json config = http_config(device.port(), row.settings);
    if (row.port_in_host) {
        config["connection"]["host"] = "127.0.0.1:" + std::to_string(device.port());
        config["connection"].erase("port");
    }
    RunningDriver driver(row.driver, config);
    ASSERT_NO_FATAL_FAILURE(converse_http(device, driver, row.poll, row.turns));
    for (auto& e : driver.events.errors()) {
        bool expected = false;
        for (auto& turn : row.turns) expected = expected || (!turn.error.empty() && e.where == "action:" + turn.action);
        if (!expected) ADD_FAILURE() << e.where << ": " << e.message;
    }
    expect_never_shown(driver.events, row.secret);
}

}  // namespace vorn::drivers_test
