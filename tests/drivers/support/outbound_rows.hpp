// Table rows for drivers that send out rather than read a device: webhooks, chat and notification
// services, signed cloud APIs. A row starts the driver with a configuration made from the
// receiving server's address, calls its actions one after the other, then checks the requests the
// server saw (from the first, in order; JSON bodies as parsed values, so every field is checked),
// the states (times by their shape), events and log lines, and that no secret ever showed.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <regex>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "tests/drivers/support/cloud_proxy.hpp"
#include "tests/drivers/support/conversation.hpp"
#include "tests/drivers/support/driver_harness.hpp"
#include "tests/drivers/support/http_device.hpp"

namespace vorn::drivers_test {

struct SentRequest {
    std::string method;
    std::string target;                                             // path and query, exactly; or a regex when it starts with "^"
    std::optional<Json> json = std::nullopt;                        // the body parsed as JSON equals this
    std::optional<std::string> body = std::nullopt;                 // the body exactly
    std::vector<std::pair<std::string, std::string>> headers = {};  // these headers (lower-case names) exactly
    std::vector<std::string> without = {};                          // headers that must not be sent
};

// An action call. The runtime answers a call once its handler has started, not once its promise
// settles: a call that must follow the requests of the ones before waits for `after` requests.
struct ActionCall {
    std::string action;
    Json params = Json::object();
    std::size_t after = 0;
};

// A state that holds a time: an ISO 8601 text in UTC with milliseconds, or Unix milliseconds.
struct StampedState {
    std::string id;
    enum class Form { Iso, UnixMs } form = Form::Iso;
};

// Texts of a row may name the receiving server's address as "{base}".
inline Json with_base(const Json& value, const std::string& base) {
    if (value.is_string()) {
        std::string text = value.get<std::string>();
        for (auto at = text.find("{base}"); at != std::string::npos; at = text.find("{base}", at + base.size()))
            text.replace(at, 6, base);
        return text;
    }
    if (!value.is_structured()) return value;
    Json out = value;
    for (auto it = out.begin(); it != out.end(); ++it) *it = with_base(*it, base);
    return out;
}

struct OutboundRow {
    std::string name;
    std::string driver;
    HttpDevice::Responder server;
    std::function<Json(const std::string& base)> config;  // base: "http://127.0.0.1:<port>" of the server
    std::vector<ActionCall> calls;
    std::vector<SentRequest> requests;
    std::vector<ExpectedState> states = {};
    std::vector<StampedState> stamped = {};
    std::vector<ExpectedEvent> events = {};
    std::string log = {};                  // part of a log line that must come
    std::vector<std::string> absent = {};  // states never reported
    std::vector<std::string> secrets = {};  // never shown in anything the driver reports
    std::function<void(const std::vector<DeviceRequest>&)> check = {};  // the row's own checks
    std::size_t at_connect = 0;  // requests the driver makes at connect, seen before the first call
    double clock = 1;            // above 1: the driver's timers run that much faster
    std::size_t exact_count = 0;  // when not 0: the server saw exactly this many requests once all is handled
};

// A message for a failing check: the requests one a line.
inline std::string seen_lines(const std::vector<DeviceRequest>& requests) { return describe(requests); }

inline void check_sent(const std::vector<DeviceRequest>& seen, const std::vector<SentRequest>& wanted) {
    ASSERT_GE(seen.size(), wanted.size()) << "seen:" << seen_lines(seen);
    for (std::size_t i = 0; i < wanted.size(); ++i) {
        const auto& want = wanted[i];
        const auto& got = seen[i];
        SCOPED_TRACE("request " + std::to_string(i) + ": " + got.method + " " + got.target);
        if (want.target.rfind("^", 0) == 0) {
            EXPECT_EQ(got.method, want.method);
            EXPECT_TRUE(std::regex_match(got.target, std::regex(want.target))) << got.target << " !~ " << want.target;
        } else {
            EXPECT_EQ(got.method + " " + got.target, want.method + " " + want.target);
        }
        if (want.json) {
            Json parsed = Json::parse(got.body, nullptr, false);
            EXPECT_EQ(parsed, *want.json) << got.body;
        }
        if (want.body) {
            EXPECT_EQ(got.body, *want.body);
        }
        for (auto& [name, value] : want.headers) EXPECT_EQ(got.header(name), value) << name;
        for (auto& name : want.without) EXPECT_FALSE(got.has(name)) << name << " was sent: " << got.header(name);
    }
}

inline void check_stamp(const Json& value, const StampedState& s, std::int64_t from_ms, std::int64_t to_ms) {
    if (s.form == StampedState::Form::UnixMs) {
        ASSERT_TRUE(value.is_number_integer()) << s.id << " is " << value.dump();
        EXPECT_GE(value.get<std::int64_t>(), from_ms) << s.id;
        EXPECT_LE(value.get<std::int64_t>(), to_ms) << s.id;
        return;
    }
    ASSERT_TRUE(value.is_string()) << s.id << " is " << value.dump();
    static const std::regex iso(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z)");
    EXPECT_TRUE(std::regex_match(value.get<std::string>(), iso)) << s.id << " is " << value.dump();
}

inline std::int64_t unix_ms_now() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// Plays a row against `server`, whose address the row's configuration is made from.
inline void run_outbound_row(const OutboundRow& row, HttpDevice& server, const std::string& base) {
    std::optional<FastClock> fast;
    if (row.clock != 1) fast.emplace(row.clock);
    auto from_ms = unix_ms_now();
    RunningDriver driver(row.driver, row.config(base));
    ASSERT_TRUE(server.wait_requests(row.at_connect)) << "seen:" << seen_lines(server.requests());
    for (auto& call : row.calls) {
        ASSERT_TRUE(server.wait_requests(call.after, std::chrono::seconds(15))) << "seen:" << seen_lines(server.requests());
        auto reply = driver.call(call.action, with_base(call.params, base));
        ASSERT_TRUE(reply.ok) << call.action << ": " << reply.error;
    }
    // A poll that comes round on a sped-up clock may still be seconds away.
    ASSERT_TRUE(server.wait_requests(row.requests.size(), std::chrono::seconds(15))) << "seen:" << seen_lines(server.requests());
    for (auto& s : row.states) expect_state(driver.events, {s.id, s.key, with_base(s.value, base)});
    for (auto& row_event : row.events) {
        ExpectedEvent e{row_event.id, with_base(row_event.params, base), row_event.count};
        EXPECT_TRUE(driver.events.wait([&](const auto& events) { return was_emitted(events, e); }))
            << "event " << e.id << " " << e.params.dump() << " emitted " << driver.events.emitted(e.id).size() << " times";
    }
    for (auto& s : row.stamped) {
        EXPECT_TRUE(driver.events.wait([&](const auto& events) { return test::last_state(events, s.id, std::nullopt).has_value(); }))
            << s.id << " was never set";
    }
    if (!row.log.empty()) {
        EXPECT_TRUE(driver.events.wait_log(row.log)) << "no log line with: " << row.log;
    }
    driver.call("__no_such_action");  // answered once the driver has handled what came before
    auto to_ms = unix_ms_now();
    auto seen = server.requests();
    check_sent(seen, row.requests);
    if (row.exact_count != 0) {
        EXPECT_EQ(seen.size(), row.exact_count) << "seen:" << seen_lines(seen);
    }
    for (auto& s : row.stamped)
        if (auto value = driver.events.last_state(s.id)) check_stamp(*value, s, from_ms, to_ms);
    for (auto& id : row.absent) EXPECT_FALSE(driver.events.last_state(id)) << id << " was set";
    for (auto& secret : row.secrets) expect_never_shown(driver.events, secret);
    for (auto& e : driver.events.errors()) ADD_FAILURE() << e.where << ": " << e.message;
    if (row.check) row.check(seen);
}

// A row whose driver sends to an address its user gives (a webhook, a homeserver, an ntfy
// server): a plain loopback HttpDevice stands for it.
inline void run_outbound_row(const OutboundRow& row) {
    SCOPED_TRACE(row.name);
    HttpDevice server(row.server);
    run_outbound_row(row, server, "http://127.0.0.1:" + std::to_string(server.port()));
}

// A row of a driver that reaches its service's own host name through the cloud proxy; `outage`
// makes the proxy refuse the tunnels.
struct ProxiedRow {
    OutboundRow row;
    std::string host;  // the service's host name, as the request's Host header names it
    bool outage = false;
};

inline void run_proxied_row(const ProxiedRow& p) {
    SCOPED_TRACE(p.row.name);
    CloudProxy cloud(p.row.server);
    if (p.outage) cloud.refuse_tunnels(true);
    run_outbound_row(p.row, cloud.service(), "");
    for (auto& req : cloud.service().requests()) EXPECT_EQ(req.header("host"), p.host) << req.target;
}

}  // namespace vorn::drivers_test
