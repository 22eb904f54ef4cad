// Macros and automations against a real driver instance, added and called through the real API.
#include <gtest/gtest.h>

#include <atomic>

#include "automation_fixture.hpp"
#include "server/automations/event_loop.hpp"
#include "server/automations/runners.hpp"
#include "server/automations/schedule.hpp"
#include "server/automations/automation_routes.hpp"
#include "server/main/instances_api.hpp"
#include "tests/support/console_capture.hpp"
#include "tests/support/loopback_server.hpp"

namespace vorn {
namespace {

namespace bhttp = boost::beast::http;
using test::eventually;

// Requests go over loopback HTTP to the API routes, which start runs; a run calls the driver
// instance "probe", and the driver lists what reached it in its state "seen". The tests read that
// state back, so a passing test covers the whole way from request to driver.
class EndToEndTest : public test::AutomationFixture {
protected:
    EndToEndTest() {
        // Set before the server starts, so no request can meet the instances the base fixture came
        // with.
        state->instances = instances_over(std::filesystem::path(VORN_SOURCE_DIR) / "tests/fixtures/automations/drivers");
        automations().dispatch_action = call_instance_action;  // the real call into the driver
        auto router = std::make_shared<http::Router>();
        router->add_protected(instance_routes(state));
        router->add_protected(automation_routes(state));
        server = std::make_unique<test::LoopbackServer>(runtime, router);
        // This loop takes driver events from the fixture's queue and starts what they trigger.
        // Without it the doorbell event would run nothing.
        spawn_event_loop(state, events);
        test::Reply added = post("/api/instances", {{"id", "probe"}, {"driver", "automation-probe"},
                                                    {"connection", {{"transport", "http"}}}});
        EXPECT_EQ(added.body, "{\"ok\":true}");
    }
    // The instance is removed first because the request needs a server that still answers; only
    // then does the server go.
    ~EndToEndTest() override {
        test::request(server->port(), bhttp::verb::delete_, "/api/instances/probe");
        server.reset();
    }

    test::Reply post(const std::string& target, const Json& body) {
        return test::request(server->port(), bhttp::verb::post, target, body.dump());
    }
    // The steps the driver has recorded, in the order its actions arrived.
    Json seen() {
        Json states = Json::parse(test::get(server->port(), "/api/instances/probe/state").body);
        // Before the first action there may be no "seen" state yet, which then reads as an empty
        // list.
        return states.value("seen", Json::array());
    }
    // Polls, because a run goes on after its request has been answered. The whole list is
    // compared, so a missing, extra or misplaced step doesn't match. It returns at the first
    // match: a step arriving later shows only if the test waits for something more.
    bool seen_becomes(const Json& expected) {
        return eventually([&] { return seen() == expected; });
    }

    static Json record(const std::string& step) {
        return {{"type", "action"}, {"instanceId", "probe"}, {"actionId", "record"}, {"params", {{"step", step}}}};
    }

    std::unique_ptr<test::LoopbackServer> server;
};

TEST_F(EndToEndTest, MacroWithDelayAndBranchReachesTheDriverInOrder) {
    // The condition reads the probe's own state "dark" and compares it with the text "true".
    // "lights on" in the expected list shows that the "then" branch was taken.
    Json when_dark = {{"type", "condition"},
                      {"conditions", {{{"instanceId", "probe"}, {"stateId", "dark"}, {"op", "=="}, {"value", "true"}}}},
                      {"then", {record("lights on")}},
                      {"else", {record("lights off")}}};
    Json macro = {{"id", "evening"}, {"name", "Evening"},
                  {"steps", {record("blinds down"), {{"type", "delay"}, {"ms", 150}}, when_dark, record("music")}}};
    ASSERT_EQ(post("/api/macros", macro).status, 200u);
    // Taken before the run is requested, so the measured span contains the whole delay.
    auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(post("/api/macros/evening/run", Json::object()).body, "{\"ok\":true}");
    EXPECT_TRUE(seen_becomes(Json::array({"blinds down", "lights on", "music"}))) << seen().dump();
    // Only a lower bound: a slow machine may take longer, but "music" can't arrive before the 150
    // ms between the first two steps are over.
    EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(150));
}

TEST_F(EndToEndTest, DriverEventRunsTheAutomationsMacro) {
    post("/api/macros", {{"id", "chime"}, {"name", "Chime"}, {"steps", {record("chime")}}});
    post("/api/automations", {{"name", "Doorbell"},
                              {"trigger", {{"type", "event"}, {"instanceId", "probe"}, {"eventId", "doorbell"}}},
                              {"action", {{"kind", "macro"}, {"macroId", "chime"}}}});
    testing::internal::CaptureStdout();
    // The action "ring" makes the driver raise "doorbell"; the event loop matches it to the
    // automation, which runs the macro, whose step comes back to the driver as "chime".
    EXPECT_EQ(post("/api/instances/probe/action/ring", Json::object()).status, 200u);
    EXPECT_TRUE(seen_becomes(Json::array({"chime"}))) << seen().dump();
    EXPECT_NE(testing::internal::GetCapturedStdout().find("[automation] \"Doorbell\" fired (running macro \"Chime\")\n"),
              std::string::npos);
}

TEST_F(EndToEndTest, TimeAutomationDueThisMinuteRunsOnce) {
    auto now = std::chrono::system_clock::now();
    // The due time is taken from the same instant the frozen clock returns, so the two agree even
    // if the real minute changes during the test.
    std::string due_now = local_moment_of(now).now_text();
    post("/api/automations", {{"id", "auto-timed"}, {"name", "Timed"}, {"trigger", {{"type", "time"}, {"time", due_now}}},
                              {"action", {{"instanceId", "probe"}, {"actionId", "record"}, {"params", {{"step", "timed"}}}}}});
    testing::internal::CaptureStdout();
    std::atomic<int> clock_reads{0};  // one a tick: a tick has handed on its calls once the next one reads
    ScheduleClock frozen = [now, &clock_reads] {  // every tick falls in the same minute
        ++clock_reads;
        return now;
    };
    // Ticks come 5 ms apart, so many of them fall into the one due minute within a short test.
    asio::co_spawn(runtime.io(), schedule_loop_task(state, frozen, std::chrono::milliseconds(5)), asio::detached);
    EXPECT_TRUE(seen_becomes(Json::array({"timed"})));
    // Counted once the first run has arrived. The ticks after it still find the automation due,
    // and only the guard of one run a minute holds it back.
    int reads = clock_reads.load();
    EXPECT_TRUE(eventually([&] { return clock_reads.load() > reads + 20; }));  // twenty more ticks
    // The driver takes calls in order: a second "timed" would come before this one.
    EXPECT_EQ(post("/api/instances/probe/action/record", {{"step", "marker"}}).status, 200u);
    EXPECT_TRUE(seen_becomes(Json::array({"timed", "marker"}))) << seen().dump();
    // Compared whole: a second run would print a second line.
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "[automation] \"Timed\" fired\n");
}

TEST_F(EndToEndTest, DriverFailureIsReportedByTheReplyWatcher) {
    // The trigger names no instance or event; the automation is started through its run route
    // alone.
    post("/api/automations", {{"id", "a"}, {"name", "Jam"}, {"trigger", {{"type", "event"}}},
                              {"action", {{"instanceId", "probe"}, {"actionId", "explode"}}}});
    // These captures can be read while they go on, which the polling below needs: the failure is
    // printed at some moment after the reply.
    test::ConsoleCapture out(stdout);
    test::ConsoleCapture err(stderr);
    EXPECT_EQ(post("/api/automations/a/run", Json::object()).body, "{\"ok\":true}");
    // The reply arrives after the run has moved on; the watcher reports it once and ends.
    const std::string failure = "[automation error] \"Jam\": Unknown action: explode\n";
    EXPECT_TRUE(eventually([&] { return err.text() == failure; })) << err.text();
    EXPECT_EQ(out.text(), "[automation] \"Jam\" fired\n");
}

TEST_F(EndToEndTest, StoppedInstanceRefusesTheAction) {
    // The instance stays configured but no longer runs, so the call is refused on the spot.
    EXPECT_EQ(post("/api/instances/probe/stop", Json::object()).status, 200u);
    post("/api/automations", {{"id", "a"}, {"name", "Late"}, {"trigger", {{"type", "event"}}},
                              {"action", {{"instanceId", "probe"}, {"actionId", "record"}}}});
    testing::internal::CaptureStderr();
    post("/api/automations/a/run", Json::object());
    // Unlike a failure inside the driver, the refusal is printed before the run request is
    // answered, so no polling is needed.
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "[automation error] \"Late\": instance \"probe\" not running\n");
}

}  // namespace
}  // namespace vorn
