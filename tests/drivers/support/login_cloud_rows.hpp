// Table rows for the cloud drivers that sign in with an account (and, for some, a code sent to the
// owner): a row starts the driver with its settings behind a CloudProxy, calls its actions one
// after another (each answered before the next), then checks every request the vendor's services
// saw, in order, as "METHOD https://host/path?query", and what the driver reported.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "tests/drivers/support/cloud_proxy.hpp"
#include "tests/drivers/support/conversation.hpp"
#include "tests/drivers/support/driver_harness.hpp"

namespace vorn::drivers_test {

struct LoginCloudRequest {
    std::string line;                              // "METHOD https://host/path?query" ("*" ends it: any rest)
    std::optional<std::string> body = std::nullopt;  // a JSON object compared as JSON, else exactly
    std::vector<std::pair<std::string, std::string>> headers = {};  // lower-case names; "" value: absent
};

struct LoginCloudRow {
    std::string name;
    std::string driver;
    Json settings;
    // Replies by "METHOD host/path", given in turn, the last again once the others are used; 404 else.
    std::map<std::string, std::vector<DeviceReply>> replies;
    std::vector<std::string> actions;  // called in this order, each answered before the next
    std::vector<LoginCloudRequest> requests;
    std::vector<ExpectedState> states = {};
    std::vector<ExpectedEvent> events = {};
    std::vector<std::string> logs = {};        // parts of log lines that must come
    std::vector<std::string> absent = {};      // states never reported
    std::vector<std::string> never_logged = {};  // parts of log lines that must never come
    std::vector<std::string> secrets = {};     // never in anything the driver reports
    bool outage = false;                       // every CONNECT is refused
    std::size_t at_connect = 0;                // requests the driver makes at connect, before the actions
    std::string action_error = {};             // part of the error an action must end with
    std::uint64_t idle_timers = 1;             // timers the driver holds while no request waits (its poll)
};

// Actions are not awaited by the runtime: each request holds a time-limit timer until its reply is
// read, so the driver is done when only its idle timers are left and a later message finds it so.
inline void login_cloud_settle(RunningDriver& driver, std::uint64_t idle_timers) {
    for (int round = 0; round < 50; ++round) {
        EXPECT_TRUE(driver.wait_activity([&](const DriverActivity& a) { return a.live_timers <= idle_timers; }, 10s))
            << "requests still waiting: " << driver.activity().live_timers - idle_timers;
        driver.call("__no_such_action");
        if (driver.activity().live_timers <= idle_timers) return;
    }
}

inline HttpDevice::Responder login_cloud_routes(std::map<std::string, std::vector<DeviceReply>> replies) {
    auto counts = std::make_shared<std::map<std::string, std::size_t>>();
    auto mutex = std::make_shared<std::mutex>();
    return [replies = std::move(replies), counts, mutex](const DeviceRequest& req) {
        auto found = replies.find(req.method + " " + req.header("host") + req.path);
        if (found == replies.end() || found->second.empty()) return text_reply(404, "not found");
        std::lock_guard lock(*mutex);
        auto& n = (*counts)[found->first];
        return found->second[std::min(n++, found->second.size() - 1)];
    };
}

inline std::string login_cloud_line(const DeviceRequest& r) { return r.method + " https://" + r.header("host") + r.target; }

inline void run_login_cloud_row(const LoginCloudRow& row) {
    SCOPED_TRACE(row.name);
    CloudProxy cloud(login_cloud_routes(row.replies));
    cloud.refuse_tunnels(row.outage);
    auto& service = cloud.service();
    RunningDriver driver(row.driver, Json{{"connection", {{"transport", "http"}}}, {"settings", row.settings}});
    if (row.at_connect > 0) {
        ASSERT_TRUE(service.wait_requests(row.at_connect)) << describe(service.requests());
    }
    login_cloud_settle(driver, row.idle_timers);
    for (auto& action : row.actions) {
        auto reply = driver.call(action);
        EXPECT_TRUE(reply.ok) << action << ": " << reply.error;
        login_cloud_settle(driver, row.idle_timers);
    }
    auto seen = service.requests();
    std::string lines;
    for (auto& r : seen) lines += "\n  " + login_cloud_line(r) + " " + r.body.substr(0, 200);
    for (auto& l : driver.events.of<DriverLogEvent>()) lines += "\n  log: " + l.text;
    ASSERT_EQ(seen.size(), row.requests.size()) << "seen:" << lines;
    for (std::size_t i = 0; i < row.requests.size(); ++i) {
        SCOPED_TRACE("request " + std::to_string(i));
        const auto& want = row.requests[i];
        const auto& got = seen[i];
        auto line = login_cloud_line(got);
        if (!want.line.empty() && want.line.back() == '*') {
            EXPECT_EQ(line.substr(0, want.line.size() - 1), want.line.substr(0, want.line.size() - 1));
        } else {
            EXPECT_EQ(line, want.line);
        }
        if (want.body) {
            if (!want.body->empty() && want.body->front() == '{') {
                auto parsed = Json::parse(got.body, nullptr, false);
                EXPECT_EQ(parsed, Json::parse(*want.body)) << got.body;
            } else {
                EXPECT_EQ(got.body, *want.body);
            }
        }
        for (auto& [name, value] : want.headers) {
            if (value.empty()) {
                EXPECT_FALSE(got.has(name)) << name;
            } else {
                EXPECT_EQ(got.header(name), value) << name;
            }
        }
    }
    for (auto& s : row.states) expect_state(driver.events, s);
    for (auto& e : row.events) {
        EXPECT_TRUE(driver.events.wait([&](const auto& events) { return was_emitted(events, e); }))
            << "event " << e.id << " emitted " << driver.events.emitted(e.id).size() << " times";
    }
    for (auto& log : row.logs) EXPECT_TRUE(driver.events.wait_log(log)) << "no log line with: " << log;
    for (auto& id : row.absent) EXPECT_FALSE(driver.events.last_state(id)) << id << " was set";
    for (auto& part : row.never_logged) EXPECT_FALSE(driver.events.has_log(part)) << "logged: " << part;
    for (auto& secret : row.secrets) expect_never_shown(driver.events, secret);
    bool error_seen = false;
    for (auto& e : driver.events.errors()) {
        if (!row.action_error.empty() && e.message.find(row.action_error) != std::string::npos) error_seen = true;
        else ADD_FAILURE() << e.where << ": " << e.message;
    }
    if (!row.action_error.empty()) {
        EXPECT_TRUE(error_seen) << "no error with: " << row.action_error;
    }
}

}  // namespace vorn::drivers_test
