// Conversations of a cloud driver with its vendor's services behind a CloudProxy. A row starts the
// driver; each step sets the services' answers (DeviceAnswers, by "METHOD /path"), may call one
// action, and checks the requests the services saw since the step before, in the order they came
// (host, target, body, headers), then the states, events, log lines and errors that follow; and,
// once the driver has handled all that, that nothing more was asked of the services. Action
// handlers run on after the call returns, so a step ends on what the flow does last. Answers held
// back (later()) go out when a step says: after some of its requests, once the driver has handled
// the answers it had.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "tests/drivers/support/cloud_proxy.hpp"
#include "tests/drivers/support/conversation.hpp"
#include "tests/drivers/support/device_answers.hpp"
#include "tests/drivers/support/driver_harness.hpp"
#include "tests/drivers/support/held_answers.hpp"

namespace vorn::drivers_test {

// One request a service must see.
struct CloudSent {
    std::string host;                                               // the service's host name
    std::string request;                                            // "METHOD /path"
    std::optional<std::string> target = std::nullopt;               // path and query exactly, when given
    Json json = nullptr;                                            // the body read as JSON, when given
    std::optional<std::string> body = std::nullopt;                 // the body as sent, when given
    std::vector<std::pair<std::string, std::string>> headers = {};  // lower-case names
};

using CloudAnswers = std::vector<std::pair<std::string, DeviceReply>>;

struct CloudStep {
    CloudAnswers answers = {};  // standing answers from this step on
    CloudAnswers once = {};     // answers for the next request of each, before the standing one
    std::string action = {};
    Json params = Json::object();
    std::string error = {};        // part of a driver error the step must bring (an action that throws)
    std::vector<CloudSent> sent = {};
    bool nothing_more = true;      // no request beyond `sent` once the driver has handled the step
    std::vector<ExpectedState> states = {};
    std::vector<ExpectedEvent> events = {};
    std::string log = {};           // part of a log line that must come
    std::string never_logged = {};  // part of a log line that must not have come by the step's end
    std::vector<std::string> absent = {};  // states never reported
    std::function<void(CloudProxy&, RunningDriver&)> also = {};
    std::optional<HeldRelease> release = std::nullopt;  // `after` counts this step's requests
};

struct CloudRow {
    std::string name;
    std::string driver;
    Json settings;
    std::vector<CloudStep> steps;
    double clock = 1.0;   // the driver's timers run this many times faster
    bool outage = false;  // every CONNECT is refused from the start
};

inline void PrintTo(const CloudRow& row, std::ostream* os) { *os << row.name; }

inline void expect_cloud_request(const DeviceRequest& got, const CloudSent& want) {
    EXPECT_EQ(got.method + " " + got.path, want.request);
    EXPECT_EQ(got.header("host"), want.host) << want.request;
    if (want.target) EXPECT_EQ(got.target, *want.target) << want.request;
    if (!want.json.is_null()) {
        EXPECT_EQ(Json::parse(got.body, nullptr, false), want.json) << want.request << " body: " << got.body;
    }
    if (want.body) EXPECT_EQ(got.body, *want.body) << want.request;
    for (auto& [name, value] : want.headers) EXPECT_EQ(got.header(name), value) << want.request << " " << name;
}

// Every password setting of the row must stay out of what the driver reports.
inline void expect_settings_never_shown(const std::string& driver_id, const Json& settings, const EventLog& events) {
    for (auto& field : manifest_of(driver_id)["settings"]) {
        auto key = field.value("key", "");
        if (field.value("type", "") == "password" && settings.contains(key) && settings[key].is_string())
            expect_never_shown(events, settings[key].get<std::string>());
    }
}

inline void run_cloud_row(const CloudRow& row) {
    std::optional<FastClock> clock;
    if (row.clock != 1.0) clock.emplace(row.clock);
    DeviceAnswers answers;
    // The first step's answers are there before the driver starts: most read at connect.
    for (auto& [request, answer] : row.steps.front().answers) answers.answer(request, answer);
    for (auto& [request, answer] : row.steps.front().once) answers.answer_once(request, answer);
    CloudProxy cloud(answers.responder());
    cloud.refuse_tunnels(row.outage);
    RunningDriver driver(row.driver, Json{{"connection", {{"transport", "http"}}}, {"settings", row.settings}});
    std::size_t seen = 0;
    std::size_t refusals = 0;
    for (std::size_t i = 0; i < row.steps.size(); ++i) {
        const CloudStep& step = row.steps[i];
        SCOPED_TRACE("step " + std::to_string(i));
        if (i > 0) {
            for (auto& [request, answer] : step.answers) answers.answer(request, answer);
            for (auto& [request, answer] : step.once) answers.answer_once(request, answer);
        }
        if (!step.action.empty()) {
            auto reply = driver.call(step.action, step.params);
            EXPECT_TRUE(reply.ok) << step.action << ": " << reply.error;
        }
        auto& service = cloud.service();
        if (step.release) ASSERT_NO_FATAL_FAILURE(let_held_answers_go(service, driver, seen, *step.release));
        ASSERT_TRUE(service.wait_requests(seen + step.sent.size())) << "seen:" << describe(service.requests());
        auto requests = service.requests();
        for (std::size_t k = 0; k < step.sent.size(); ++k) {
            SCOPED_TRACE("request " + std::to_string(k));
            expect_cloud_request(requests[seen + k], step.sent[k]);
        }
        seen += step.sent.size();
        for (auto& state : step.states) expect_state(driver.events, state);
        for (auto& e : step.events) {
            EXPECT_TRUE(driver.events.wait([&](const auto& events) { return was_emitted(events, e); }))
                << "event " << e.id << " " << e.params.dump() << " emitted " << driver.events.emitted(e.id).size() << " times";
        }
        if (!step.log.empty()) EXPECT_TRUE(driver.events.wait_log(step.log)) << "no log line with: " << step.log;
        if (!step.error.empty()) {
            ++refusals;
            EXPECT_TRUE(driver.events.wait([&](const auto& events) {
                for (auto& e : test::of_kind<DriverErrorEvent>(events))
                    if (e.message.find(step.error) != std::string::npos) return true;
                return false;
            })) << "no driver error with: " << step.error;
        }
        driver.call("__no_such_action");  // answered once the driver has handled what came before
        if (step.nothing_more) EXPECT_EQ(service.requests().size(), seen) << "seen:" << describe(service.requests());
        if (!step.never_logged.empty()) EXPECT_FALSE(driver.events.has_log(step.never_logged)) << "logged: " << step.never_logged;
        for (auto& id : step.absent) EXPECT_FALSE(driver.events.last_state(id)) << id << " was set";
        if (step.also) step.also(cloud, driver);
    }
    EXPECT_EQ(driver.events.of<DriverErrorEvent>().size(), refusals);
    for (auto& e : driver.events.of<DriverErrorEvent>())
        if (refusals == 0) ADD_FAILURE() << e.where << ": " << e.message;
    expect_settings_never_shown(row.driver, row.settings, driver.events);
}

}  // namespace vorn::drivers_test
