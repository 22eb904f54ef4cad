// Table rows for drivers that reach their device over HTTP: a row starts the driver against an
// HttpDevice, optionally calls one action once the requests of the connect have arrived (and lets
// the answers held back go once the driver has handled the answers to the action's first
// requests), then checks the requests the device saw (from the first, in order) and what the
// driver reported.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "tests/drivers/support/conversation.hpp"
#include "tests/drivers/support/driver_harness.hpp"
#include "tests/drivers/support/held_answers.hpp"
#include "tests/drivers/support/http_device.hpp"

namespace vorn::drivers_test {

struct ExpectedRequest {
    std::string method;
    std::string target;                                        // path and query, exactly ("*": any)
    std::optional<std::string> body = std::nullopt;            // exactly, when given
    std::vector<std::pair<std::string, std::string>> headers = {};  // these headers (lower-case names) exactly
};

struct HttpRow {
    std::string name;
    std::string driver;
    HttpDevice::Responder device;
    Json settings = Json::object();
    bool port_field = false;      // the connection has "host" and "port"; else "host" holds both
    double clock = 1;             // above 1: the driver's timers run that much faster
    std::size_t at_connect = 0;   // requests the driver makes at connect, seen before the action
    std::string action;           // empty: only what the driver does at connect
    Json params = Json::object();
    std::vector<ExpectedRequest> requests;
    std::vector<ExpectedState> states;
    std::vector<ExpectedEvent> events;
    std::string log;                  // part of a log line that must come
    std::vector<std::string> absent;  // states never reported
    std::string never_logged;         // part of a log line that must never come
    std::string secret;               // must never show in anything the driver reports
    std::function<void(const std::vector<DeviceRequest>&)> check;  // the row's own checks on the requests
    std::vector<ExpectedState> before_action = {};  // states the connect's reading sets, waited for before the action
    boost::asio::ssl::context* tls = nullptr;       // the device speaks HTTPS with this server context
    std::optional<HeldRelease> release = std::nullopt;  // answers held back go; `after` counts the action's requests
};

inline void run_http_row(const HttpRow& row) {
    SCOPED_TRACE(row.name);
    HttpDevice device(row.device, row.tls);
    std::optional<FastClock> fast;
    if (row.clock != 1) fast.emplace(row.clock);
    Json connection = row.port_field ? Json{{"transport", "http"}, {"host", "127.0.0.1"}, {"port", device.port()}}
                                     : Json{{"transport", "http"}, {"host", device.host()}};
    RunningDriver driver(row.driver,
                         Json{{"connection", connection}, {"settings", row.settings.is_null() ? Json::object() : row.settings}});
    std::size_t released = 0;
    if (!row.action.empty()) {
        ASSERT_TRUE(device.wait_requests(row.at_connect)) << describe(device.requests());
        for (auto& s : row.before_action) expect_state(driver.events, s);
        auto reply = driver.call(row.action, row.params);
        ASSERT_TRUE(reply.ok) << row.action << ": " << reply.error;
        if (row.release) ASSERT_NO_FATAL_FAILURE(let_held_answers_go(device, driver, row.at_connect, *row.release, &released));
    }
    ASSERT_TRUE(device.wait_requests(row.requests.size())) << "seen:" << describe(device.requests());
    auto seen = device.requests();
    for (std::size_t i = 0; i < row.requests.size(); ++i) {
        const auto& want = row.requests[i];
        const auto& got = seen[i];
        SCOPED_TRACE("request " + std::to_string(i));
        EXPECT_EQ(got.method + " " + (want.target == "*" ? "*" : got.target), want.method + " " + want.target);
        if (want.body) {
            EXPECT_EQ(got.body, *want.body);
        }
        for (auto& [name, value] : want.headers) EXPECT_EQ(got.header(name), value) << name;
    }
    for (auto& s : row.states) expect_state(driver.events, s);
    if (row.release) {
        // Once the driver has handled every answer, the held ones too, the states still show what
        // the row expects: a slow answer must not have put back what was there before.
        auto idle = row.release->timers - released;
        EXPECT_TRUE(driver.wait_activity([idle](const DriverActivity& a) { return a.live_timers <= idle; }))
            << "live timers: " << driver.activity().live_timers;
        for (auto& s : row.states) expect_state(driver.events, s, StateReport::Any);
    }
    for (auto& e : row.events) {
        EXPECT_TRUE(driver.events.wait([&](const auto& events) { return was_emitted(events, e); }))
            << "event " << e.id << " " << e.params.dump() << " emitted " << driver.events.emitted(e.id).size();
    }
    if (!row.log.empty()) {
        EXPECT_TRUE(driver.events.wait_log(row.log)) << "no log line with: " << row.log;
    }
    driver.call("__no_such_action");  // answered once the driver has handled what came before
    for (auto& id : row.absent) EXPECT_FALSE(driver.events.last_state(id)) << id << " was set";
    if (!row.never_logged.empty()) {
        EXPECT_FALSE(driver.events.has_log(row.never_logged)) << "logged: " << row.never_logged;
    }
    expect_never_shown(driver.events, row.secret);
    for (auto& e : driver.events.errors()) ADD_FAILURE() << e.where << ": " << e.message;
    if (row.check) row.check(seen);
}

}  // namespace vorn::drivers_test
