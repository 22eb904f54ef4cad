/*
 * Tests the runners that carry out macro steps and automations, and the event loop that starts
 * them on driver events. Most actions go to the fixture's recorder, which keeps their order and
 * can be told which instances to refuse, so the tests compare recorded action ids and console
 * output. A step list runs as a coroutine on the runtime, so tests either wait for it to end or
 * wait until the recorder has a given number of actions. A refused or unusable step doesn't stop
 * the steps after it.
 */
#include <gtest/gtest.h>

#include "automation_fixture.hpp"
#include "server/automations/event_loop.hpp"
#include "server/automations/runners.hpp"

namespace vorn {
namespace {

using test::eventually;

// Null params leave the key out, so the step looks like one saved without any.
Json action_step(const std::string& action_id, Json params = nullptr) {
    Json step = {{"type", "action"}, {"instanceId", "lamp"}, {"actionId", action_id}};
    if (!params.is_null()) step["params"] = std::move(params);
    return step;
}

// A plain coroutine function: g++ 12 may destroy a coroutine lambda's by-value parameters twice.
asio::awaitable<void> run_and_signal(std::shared_ptr<AppState> state, Json steps, std::promise<void>& done) {
    // The list starts at nesting depth 0, which the test of the depth limit counts from.
    auto run = run_steps(state, "macro", "Test", std::move(steps), 0);
    co_await std::move(run);
    // Reached only after the last step, so the waiting test may then look at everything the run
    // has done.
    done.set_value();
}

class RunnersTest : public test::AutomationFixture {
protected:
    // States for the conditions: "dark" is true, so when_dark() takes its "then" branch, and
    // "level" is 3.
    RunnersTest() { add_stopped_instance("sensor", {{"dark", true}, {"level", 3}}); }

    // Runs a step list to its end on the runtime and waits for it.
    void run_to_end(Json steps) {
        std::promise<void> done;
        asio::co_spawn(runtime.io(), run_and_signal(state, std::move(steps), done), asio::detached);
        ASSERT_EQ(done.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
    }
    // A null in place of a branch stands for a branch without a step list; when it is chosen,
    // nothing runs.
    static Json when_dark(Json then_steps, Json else_steps) {
        return {{"type", "condition"},
                {"conditions", {{{"instanceId", "sensor"}, {"stateId", "dark"}, {"op", "=="}, {"value", true}}}},
                {"then", std::move(then_steps)},
                {"else", std::move(else_steps)}};
    }
};

TEST_F(RunnersTest, MacroWithDelayAndBranchRunsItsActionsInOrder) {
    // The delay is given as the text "150", which must be read as a number: the elapsed time below
    // would be too short if it were ignored.
    Json macro = {{"id", "macro-1"},
                  {"name", "Evening"},
                  {"steps",
                   {action_step("first", {{"level", 1}}), {{"type", "delay"}, {"ms", "150"}},
                    when_dark(Json::array({action_step("dark")}), Json::array({action_step("light")})),
                    action_step("last")}}};
    auto started = std::chrono::steady_clock::now();
    run_macro(state, macro);
    ASSERT_TRUE(recorder.wait_for(3));
    auto elapsed = std::chrono::steady_clock::now() - started;
    EXPECT_EQ(recorder.action_ids(), (std::vector<std::string>{"first", "dark", "last"}));
    EXPECT_GE(elapsed, std::chrono::milliseconds(150));
    auto first = recorder.actions()[0];
    EXPECT_EQ(first.params, Json({{"level", 1}}));
    // The label opens the console line if the driver reports a failure later, so it has to name
    // the macro the step came from.
    EXPECT_EQ(first.label, "[macro error] \"Evening\"");
}

TEST_F(RunnersTest, StepsThatAreSkipped) {
    // None of these entries may reach the recorder or end the run, and the last step proves that
    // the list was followed to its end. A delay with a missing, negative or unreadable time is no
    // delay. "never" stands in the "else" branch of a condition that holds, so it mustn't run in
    // place of the missing "then".
    Json steps = {
        42, "action", {{"type", "unknown"}}, {{"type", 7}},
        {{"type", "action"}, {"instanceId", "lamp"}},                      // no action id
        {{"type", "action"}, {"instanceId", ""}, {"actionId", "x"}},       // empty instance id
        when_dark(nullptr, Json::array({action_step("never")})),          // holds, but no "then"
        {{"type", "delay"}}, {{"type", "delay"}, {"ms", -50}}, {{"type", "delay"}, {"ms", "soon"}},
        action_step("only"),
    };
    auto started = std::chrono::steady_clock::now();
    run_to_end(steps);
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(2));
    EXPECT_EQ(recorder.action_ids(), (std::vector<std::string>{"only"}));
}

TEST_F(RunnersTest, NestingDeeperThanTwentyIsRefusedButTheOuterListGoesOn) {
    // Wraps the action in the given number of conditions, all of which hold. With 2 levels the
    // outer list is at depth 0, the list in its condition at depth 1 and the one with "deep" at
    // depth 2.
    auto nested = [&](int levels) {
        Json inner = Json::array({action_step("deep")});
        for (int i = 0; i < levels; ++i) inner = Json::array({when_dark(inner, nullptr)});
        return inner;
    };
    // The innermost list is at depth 20, the deepest that still runs.
    run_to_end(nested(20));
    EXPECT_EQ(recorder.action_ids(), (std::vector<std::string>{"deep"}));

    testing::internal::CaptureStderr();
    Json steps = nested(21);
    // Stands in the outermost list, beside the condition that goes too deep.
    steps.push_back(action_step("after"));
    run_to_end(steps);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "[macro error] \"Test\": step nesting too deep, aborting\n");
    // The "deep" here is left from the first run; the second added only "after".
    EXPECT_EQ(recorder.action_ids(), (std::vector<std::string>{"deep", "after"}));
}

TEST_F(RunnersTest, RefusedStepIsReportedAndTheRunGoesOn) {
    // The recorder now refuses calls to "lamp" as if it were stopped, while "fan" still takes
    // them. Refused calls aren't recorded.
    recorder.stopped = {"lamp"};
    testing::internal::CaptureStderr();
    Json steps = {action_step("on"), {{"type", "action"}, {"instanceId", "fan"}, {"actionId", "spin"}}};
    run_to_end(steps);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "[macro \"Test\"] skipped step: instance \"lamp\" not running\n");
    EXPECT_EQ(recorder.action_ids(), (std::vector<std::string>{"spin"}));
}

TEST_F(RunnersTest, AutomationOutcomesOnTheConsole) {
    // The macro's own condition fails because the level is 3, not above 5. It applies even when an
    // automation starts the macro, so "never" must not be recorded.
    automations().macros.value.push_back(
        {{"id", "macro-9"}, {"name", "Night"}, {"conditions", {{{"instanceId", "sensor"}, {"stateId", "level"}, {"op", ">"}, {"value", 5}}}},
         {"steps", {action_step("never")}}});
    Json failing = {{{"instanceId", "sensor"}, {"stateId", "dark"}, {"op", "=="}, {"value", false}}};
    struct Case { Json automation; std::string out, err; };
    // A null action ends the run before the conditions are looked at: "Nothing" prints no skip
    // line, though its condition fails just like that of "Gated". An empty action object passes
    // that point but has nothing to call, so "Empty" stays silent. "fired" is printed only when
    // the call was accepted. A missing name prints as "undefined", an empty array as empty text.
    const Case cases[] = {
        {{{"name", "Empty"}, {"action", Json::object()}}, "", ""},
        {{{"name", "Nothing"}, {"action", nullptr}, {"conditions", failing}}, "", ""},
        {{{"name", "Gated"}, {"action", Json::object()}, {"conditions", failing}},
         "[automation] \"Gated\" skipped (condition not met)\n", ""},
        {{{"name", "Ghost"}, {"action", {{"kind", "macro"}, {"macroId", "macro-404"}}}}, "",
         "[automation error] \"Ghost\": no such macro\n"},
        {{{"name", "Chain"}, {"action", {{"kind", "macro"}, {"macroId", "macro-9"}}}},
         "[automation] \"Chain\" fired (running macro \"Night\")\n[macro] \"Night\" skipped (condition not met)\n", ""},
        {{{"name", "Stopped"}, {"action", {{"instanceId", "fan"}, {"actionId", "spin"}}}}, "",
         "[automation error] \"Stopped\": instance \"fan\" not running\n"},
        {{{"name", Json::array()}, {"action", {{"instanceId", "lamp"}, {"actionId", "on"}}}}, "[automation] \"\" fired\n", ""},
        {{{"action", {{"instanceId", "lamp"}, {"actionId", "on"}}}}, "[automation] \"undefined\" fired\n", ""},
    };
    recorder.stopped = {"fan"};
    for (auto& c : cases) {
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        run_automation(state, c.automation);  // "Night" is skipped before a task of its own starts
        EXPECT_EQ(testing::internal::GetCapturedStdout(), c.out) << c.automation.dump();
        EXPECT_EQ(testing::internal::GetCapturedStderr(), c.err) << c.automation.dump();
    }
    // From the last two cases only: the others had no action to call, were skipped or were
    // refused.
    EXPECT_EQ(recorder.action_ids(), (std::vector<std::string>{"on", "on"}));
}

TEST_F(RunnersTest, UnknownInstanceIsNotRunning) {
    // The real call, not the recorder: nothing by that id, or configured but stopped.
    EXPECT_EQ(call_instance_action(*state, "nobody", "on", nullptr, "[macro error] \"x\""), "instance \"nobody\" not running");
    EXPECT_EQ(call_instance_action(*state, "sensor", "on", nullptr, "[macro error] \"x\""), "instance \"sensor\" not running");
}

// Both ids must be given and equal, including case. A missing instance id is no wildcard, and a
// number never equals a text id.
TEST_F(RunnersTest, EventTriggersMatchExactly) {
    struct Case { Json trigger; bool matches; };
    const Case cases[] = {
        {{{"type", "event"}, {"instanceId", "door"}, {"eventId", "opened"}}, true},
        {{{"type", "event"}, {"instanceId", "door"}, {"eventId", "Opened"}}, false},
        {{{"type", "event"}, {"instanceId", "door"}, {"eventId", "closed"}}, false},
        {{{"type", "time"}, {"instanceId", "door"}, {"eventId", "opened"}}, false},
        {{{"type", "event"}, {"instanceId", 5}, {"eventId", "opened"}}, false},
        {{{"type", "event"}, {"eventId", "opened"}}, false},
    };
    for (auto& c : cases) EXPECT_EQ(match_event_trigger(&c.trigger, "door", "opened"), c.matches) << c.trigger.dump();
    // A null pointer stands for an entry without a trigger.
    EXPECT_FALSE(match_event_trigger(nullptr, "door", "opened"));
}

TEST_F(RunnersTest, DriverEventRunsMatchingAutomationsInOrderThenMacros) {
    Json trigger = {{"type", "event"}, {"instanceId", "door"}, {"eventId", "opened"}};
    // Put in before the automations on purpose or not, the macro still comes after them: for one
    // event the automations run in list order, then the macros.
    automations().macros.value.push_back({{"id", "m"}, {"name", "M"}, {"trigger", trigger}, {"steps", {action_step("macro")}}});
    automations().automations.value.push_back(
        {{"id", "a1"}, {"name", "A1"}, {"trigger", trigger}, {"action", {{"instanceId", "lamp"}, {"actionId", "first"}}}});
    automations().automations.value.push_back(
        {{"id", "x"}, {"name", "X"}, {"trigger", {{"type", "event"}, {"instanceId", "door"}, {"eventId", "closed"}}},
         {"action", {{"instanceId", "lamp"}, {"actionId", "other"}}}});
    automations().automations.value.push_back(
        {{"id", "a2"}, {"name", "A2"}, {"trigger", trigger}, {"action", {{"instanceId", "lamp"}, {"actionId", "second"}}}});

    testing::internal::CaptureStdout();
    // The loop starts once the lists are complete, so it can't meet a half-filled one.
    spawn_event_loop(state, events);
    events->push({"door", "opened"});
    // The macro's steps run in a task of their own. Without this wait, "first" of the second event
    // could be recorded before "macro" of the first.
    ASSERT_TRUE(recorder.wait_for(3));
    events->push({"door", "opened"});  // no once-per-minute guard for events
    ASSERT_TRUE(recorder.wait_for(6));
    events->push({"door", "closed"});  // handled after the events before it: nothing more came of those
    ASSERT_TRUE(recorder.wait_for(7));
    // The output was captured only to keep it off the console; the order of the recorded actions
    // is what counts.
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(recorder.action_ids(),
              (std::vector<std::string>{"first", "second", "macro", "first", "second", "macro", "other"}));
}

}  // namespace
}  // namespace vorn
