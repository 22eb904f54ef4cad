// Calls into a running driver: actions, states, events, logs, require, rejections, connect/stop.
#include <gtest/gtest.h>

#include <thread>

#include "runtime/lib/driver_runtime_testing.hpp"
#include "tests/runtime/host/driver_support.hpp"

using namespace vorn;
using namespace vorn::test;
using namespace std::chrono_literals;

namespace {

// Runs one JavaScript driver through the host's calls and checks what comes back: replies, the
// state snapshot and the events gathered in an EventLog. Running starts the driver and owns its
// handle, and its act sends an action plus a second call, so a test can read the log and the
// snapshot right after it. The script driver_with_actions has small actions that the tests pick by
// name, with their parameters as JSON. A handler's failure shows up in the log, not in the reply,
// so many tests check both.
struct Running {
    EventLog log;
    std::optional<DriverHandle> handle;

    // A failed start arrives as a string. It is recorded as a test failure and leaves handle
    // empty, while act and stop need a started driver.
    explicit Running(const std::string& source, Json config = no_transport()) {
        auto started = start_source(source, log, std::move(config));
        if (auto* failure = std::get_if<std::string>(&started)) ADD_FAILURE() << *failure;
        else handle.emplace(std::move(std::get<DriverHandle>(started)));
    }
    // The stop runs in the destructor's body, while the member log is still alive: the driver's
    // sink writes into it until the end.
    ~Running() {
        if (handle) stop_driver(std::move(*handle));
    }
    // The reply comes before the message's promise jobs ran: a second round trip waits for them.
    ActionReply act(const std::string& action, Json params = Json::object()) {
        ActionReply reply = call(*handle, action, params);
        // The script has no action of this name. The error reply is dropped, since only its
        // arrival matters, and it adds no Error event that could upset the tests counting errors.
        call(*handle, "__settle");
        return reply;
    }
    void stop() {
        stop_driver(std::move(*handle));
        // A moved-from optional still holds a value, so without the reset the destructor would
        // stop the same driver again.
        handle.reset();
    }
};

// "recurse" adds 1 after its call returns, so no frame can be dropped early. "setUnsendable" first
// stores 1, which gives the refused write a previous value to keep. "burst" queues one shared
// function and sets its state only in the last run, so the state proves that the full count ran.
// "nested" wraps the number 1 in as many arrays as depth says.
const char* driver_with_actions = R"JS(
exports.create = (ctx) => {
  ctx.onAction("set", (p) => ctx.setState(p.id, p.value, p.key));
  ctx.onAction("setUndefined", () => {
    ctx.setState("u", undefined);
    ctx.log(String(ctx.getState("u")));
  });
  ctx.onAction("emit", (p) => ctx.emitEvent("pressed", p.params));
  ctx.onAction("throws", () => { throw new Error("handler failed"); });
  ctx.onAction("rejects", async () => { throw new Error("later"); });
  ctx.onAction("log", () => {
    console.log(Buffer.from([1, 2, 255]));
    console.log(new Error("shown"), { a: 1 }, [1, "x"], null, undefined, 2.5);
  });
  ctx.onAction("require", (p) => {
    try { require(p.name); ctx.log("loaded"); } catch (e) { ctx.log(e.message); }
    ctx.log(String(require("node:dgram") === require("dgram")));
  });
  ctx.onAction("reject", () => { Promise.reject(new Error("nobody listens")); });
  ctx.onAction("rejectEmpty", () => { Promise.reject(new Error()); });
  ctx.onAction("rejectValue", () => { Promise.reject(42); });
  ctx.onAction("rejectHandled", () => { Promise.reject(new Error("handled")).catch(() => {}); });
  ctx.onAction("jobThrows", () => { queueMicrotask(() => { throw new Error("in a job"); }); });
  ctx.onAction("chain", () => {
    Promise.resolve(1).then((v) => v + 1).then((v) => ctx.setState("chained", v));
  });
  ctx.onAction("recurse", () => { const down = (n) => down(n + 1) + 1; down(0); });
  ctx.onAction("zeroChars", () => {
    ctx.log("a\0b");
    ctx.setState("bytes", Array.from(Buffer.from("x\0y\0")));
  });
  ctx.onAction("setUnsendable", (p) => {
    const cyclic = {};
    cyclic.self = cyclic;
    ctx.setState("kept", 1);
    try { ctx.setState("kept", p.kind === "cyclic" ? cyclic : 10n); } catch (e) { ctx.log(e.name); }
    ctx.log(JSON.stringify(ctx.getState("kept")));
  });
  ctx.onAction("burst", (p) => {
    let ran = 0;
    const job = () => { if (++ran === p.count) ctx.setState("ran", ran); };
    for (let i = 0; i < p.count; i++) queueMicrotask(job);
  });
  ctx.onAction("nested", (p) => {
    let v = 1;
    for (let i = 0; i < p.depth; i++) v = [v];
    ctx.setState("nested", v);
    ctx.emitEvent("nested", v);
  });
  ctx.onAction("wide", (p) => {
    const v = {};
    for (let i = 0; i < p.members; i++) v["k" + i] = i;
    ctx.setState("wide", v);
  });
  ctx.onAction("weak", () => { ctx.log(typeof WeakRef, typeof FinalizationRegistry, typeof queueMicrotask); });
  return {
    onConnect() { ctx.log("onConnect", ctx.http ? ctx.http.baseUrl : "no http"); },
    onDisconnect() { ctx.log("onDisconnect"); },
  };
};
)JS";

}  // namespace

TEST(DriverCalls, ActionRepliesAndHandlerFailures) {
    Running d(driver_with_actions);
    EXPECT_TRUE(d.act("set", {{"id", "a"}, {"value", 1}}).ok);

    auto unknown = d.act("x");
    EXPECT_FALSE(unknown.ok);
    EXPECT_EQ(unknown.error, "Unknown action: x");

    EXPECT_TRUE(d.act("throws").ok);  // the handler's failure is an Error event, not the reply
    // An async handler fails through its promise, after the reply. The second round trip in act
    // puts that error in the log before it is read below.
    EXPECT_TRUE(d.act("rejects").ok);
    auto errors = d.log.errors();
    ASSERT_EQ(errors.size(), 2u);
    EXPECT_EQ(errors[0].where, "action:throws");
    EXPECT_EQ(errors[0].message, "handler failed");
    EXPECT_EQ(errors[1].where, "action:rejects");
    EXPECT_EQ(errors[1].message, "later");
}

TEST(DriverCalls, StatesKeepFirstSetOrderAndInstanceKeys) {
    Running d(driver_with_actions);
    EXPECT_TRUE(driver_state_snapshot(*d.handle).empty());
    d.act("set", {{"id", "power"}, {"value", "on"}});
    d.act("set", {{"id", "level"}, {"value", 3}});
    // Setting "power" again replaces its value in place, so it stays ahead of "level" in the
    // snapshot.
    d.act("set", {{"id", "power"}, {"value", "off"}});
    // An instance key is joined to the id with "#": the number 0 gives "zone#0". The empty key
    // below still counts as a key and gives "zone#", not "zone".
    d.act("set", {{"id", "zone"}, {"value", true}, {"key", 0}});
    d.act("set", {{"id", "zone"}, {"value", false}, {"key", ""}});
    // The driver reads its own value back as undefined, as the log line shows, while the snapshot
    // holds null.
    d.act("setUndefined");
    auto states = driver_state_snapshot(*d.handle);
    std::vector<std::pair<std::string, Json>> expected{
        {"power", "off"}, {"level", 3}, {"zone#0", true}, {"zone#", false}, {"u", nullptr}};
    EXPECT_EQ(states, expected);

    auto events = d.log.of<DriverStateEvent>();
    // Six sets give six events but only five snapshot entries, because "power" was set twice.
    ASSERT_EQ(events.size(), 6u);
    EXPECT_FALSE(events[0].instance_key.has_value());
    EXPECT_EQ(events[3].instance_key, std::optional<std::string>("0"));
    EXPECT_EQ(events[4].instance_key, std::optional<std::string>(""));
    EXPECT_EQ(d.log.logs(), std::vector<std::string>{"[test] undefined"});
}

// Texts cross into native code whole: a zero character doesn't end them.
TEST(DriverCalls, ZeroCharactersSurviveTheCrossing) {
    Running d(driver_with_actions);
    d.act("zeroChars");
    // The prefix "[test] " has 7 characters and the text 3, so 10 in all. Without the length, the
    // expected string would end at its zero character.
    EXPECT_EQ(d.log.logs(), std::vector<std::string>{std::string("[test] a\0b", 10)});
    EXPECT_EQ(driver_state_snapshot(*d.handle), (std::vector<std::pair<std::string, Json>>{{"bytes", {120, 0, 121, 0}}}));
}

TEST(DriverCalls, EventsWithAndWithoutParams) {
    Running d(driver_with_actions);
    d.act("emit", {{"params", {{"button", 2}}}});
    // The parameters default to an empty object, so p.params is undefined here and the event
    // carries no params at all.
    d.act("emit");
    auto events = d.log.of<DriverEmitEvent>();
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].id, "pressed");
    EXPECT_EQ(events[0].params, std::optional<Json>(Json{{"button", 2}}));
    EXPECT_FALSE(events[1].params.has_value());
}

// Values cross from the driver through the guarded parse: one nested too deep or too wide to take
// arrives as null (an event without params), as a text that isn't JSON always did.
TEST(DriverCalls, TooDeepOrTooWideValuesArriveAsNull) {
    Running d(driver_with_actions);
    d.act("nested", {{"depth", 63}});
    d.act("nested", {{"depth", 1000}});
    d.act("wide", {{"members", 10'000}});
    // The width limit is pinned exactly: 10,000 members pass and one more doesn't. For depth, only
    // 63 and 1000 are tried.
    d.act("wide", {{"members", 10'001}});
    auto states = d.log.of<DriverStateEvent>();
    ASSERT_EQ(states.size(), 4u);
    Json nested_63 = 1;
    // Wraps the number 1 in 63 arrays, as the driver's own loop does for depth 63.
    for (int i = 0; i < 63; ++i) nested_63 = Json::array({nested_63});
    EXPECT_EQ(states[0].value, nested_63);
    EXPECT_EQ(states[1].value, nullptr);
    EXPECT_EQ(states[2].value.size(), 10'000u);
    EXPECT_EQ(states[3].value, nullptr);
    auto events = d.log.of<DriverEmitEvent>();
    // Only "nested" emits, once per call; "wide" just sets a state.
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].params, std::optional<Json>(nested_63));
    EXPECT_FALSE(events[1].params.has_value());
    // The refused value replaces the earlier one: the snapshot now holds null, not the 63 arrays.
    EXPECT_EQ(driver_state_snapshot(*d.handle)[0], (std::pair<std::string, Json>{"nested", nullptr}));
}

TEST(DriverCalls, ConsoleFormatting) {
    Running d(driver_with_actions);
    d.act("log");
    auto logs = d.log.logs();
    ASSERT_EQ(logs.size(), 2u);
    // Lines from console.log come without the "[test] " prefix that ctx.log adds.
    EXPECT_EQ(logs[0], "<Buffer 01 02 ff>");
    // Searching backwards from position 0 can match only at the start. The stack text after the
    // first line isn't fixed, so the other arguments are looked for separately.
    EXPECT_EQ(logs[1].rfind("Error: shown\n", 0), 0u) << logs[1];
    EXPECT_NE(logs[1].find(R"( {"a":1} [1,"x"] null undefined 2.5)"), std::string::npos) << logs[1];
}

TEST(DriverCalls, RequireTable) {
    Running d(driver_with_actions);
    d.act("require", {{"name", "fs"}});
    d.act("require", {{"name", "node:crypto"}});
    // Each call logs two lines: the outcome of the require, then whether "node:dgram" and "dgram"
    // give the same object.
    EXPECT_EQ(d.log.logs(), (std::vector<std::string>{"[test] Cannot find module 'fs' (not available in vornix)",
                                                      "[test] true", "[test] loaded", "[test] true"}));
}

TEST(DriverCalls, UnhandledRejectionsAndJobErrors) {
    Running d(driver_with_actions);
    d.act("reject");
    d.act("rejectEmpty");
    d.act("rejectValue");
    d.act("rejectHandled");
    d.act("jobThrows");
    auto errors = d.log.errors();
    // Five calls give four errors, because the rejection with a catch handler isn't reported.
    ASSERT_EQ(errors.size(), 4u);
    EXPECT_EQ(errors[0].where, "unhandledRejection");
    EXPECT_EQ(errors[0].message, "nobody listens");
    EXPECT_EQ(errors[1].message, "");
    // A reason that isn't an Error has no message, so the engine's own text for the value is
    // reported.
    EXPECT_EQ(errors[2].message, "Int(42)");
    EXPECT_EQ(errors[3].where, "job");
    EXPECT_EQ(errors[3].message.rfind("Error: in a job\n", 0), 0u) << errors[3].message;
}

// A value JSON can't write is refused before it is kept: getState still gives what the server has.
TEST(DriverCalls, UnsendableStateKeepsThePreviousValue) {
    // Both kinds make JSON writing throw a TypeError, which the handler catches, so the reply is
    // ok and no error is logged. Each kind gets a new driver, so log and snapshot start empty.
    for (const char* kind : {"cyclic", "bigint"}) {
        Running d(driver_with_actions);
        EXPECT_TRUE(d.act("setUnsendable", {{"kind", kind}}).ok);
        EXPECT_EQ(d.log.logs(), (std::vector<std::string>{"[test] TypeError", "[test] 1"})) << kind;
        EXPECT_EQ(driver_state_snapshot(*d.handle), (std::vector<std::pair<std::string, Json>>{{"kept", 1}})) << kind;
        EXPECT_TRUE(d.log.errors().empty()) << kind;
    }
}

TEST(DriverCalls, PromiseJobsFinishBeforeTheNextMessage) {
    Running d(driver_with_actions);
    d.act("chain");
    auto states = driver_state_snapshot(*d.handle);
    ASSERT_EQ(states.size(), 1u);
    // The chain starts at 1 and adds 1 in its first step; the second step stores 2.
    EXPECT_EQ(states[0].second, 2);
}

// A burst of jobs on the queue that settled promises use runs well within the time limit: the
// queue isn't shifted per job. (Microtasks of one function keep the burst free of allocations,
// so the time is the queue's own.)
TEST(DriverCalls, ManyQueuedJobsRunWithinTheTimeLimit) {
    set_driver_time_limit(5s);
    Running d(driver_with_actions);
    EXPECT_TRUE(d.act("burst", {{"count", 300000}}).ok);
    // The limit is set without naming a driver, so it is put back before the checks, where a
    // failure can't skip it.
    set_driver_time_limit(10s);
    EXPECT_EQ(driver_state_snapshot(*d.handle), (std::vector<std::pair<std::string, Json>>{{"ran", 300000}}));
    EXPECT_TRUE(d.log.errors().empty());
}

TEST(DriverCalls, StackOverflowStaysInTheInstance) {
    Running d(driver_with_actions);
    EXPECT_TRUE(d.act("recurse").ok);
    auto errors = d.log.errors();
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0].where, "action:recurse");
    EXPECT_EQ(errors[0].message, "stack overflow");
    // The same instance must still take an action after the overflow.
    EXPECT_TRUE(d.act("set", {{"id", "after"}, {"value", 1}}).ok);
}

TEST(DriverCalls, EngineFeatures) {
    Running d(driver_with_actions);
    d.act("weak");
    // Checks only that the three globals exist as functions, not that anything is ever collected.
    EXPECT_EQ(d.log.logs(), std::vector<std::string>{"[test] function function function"});
}

TEST(DriverCalls, ConnectAndStopByTransport) {
    {
        // No port is given: the expected base URL shows that http falls back to 80.
        Running d(driver_with_actions, Json{{"connection", {{"transport", "http"}, {"host", "10.1.1.1"}}}});
        connect_driver(*d.handle);
        d.act("weak");  // a round trip: Connect was handled before it
        // Stopping here, not in the destructor, puts the onDisconnect line in the log before it is
        // read.
        d.stop();
        auto logs = d.log.logs();
        ASSERT_GE(logs.size(), 3u);
        EXPECT_EQ(logs[0], "[test] onConnect http://10.1.1.1:80");
        EXPECT_EQ(logs.back(), "[test] onDisconnect");
    }
    {
        Running d(driver_with_actions, Json{{"connection", {{"host", "10.1.1.1"}}}});  // tcp without a port
        connect_driver(*d.handle);
        d.act("weak");
        d.stop();
        auto errors = d.log.errors();
        // The failed connection is reported once, and neither onConnect nor onDisconnect runs.
        ASSERT_EQ(errors.size(), 1u);
        EXPECT_EQ(errors[0].where, "connection");
        EXPECT_EQ(errors[0].message, "Connection requires both host and port");
        for (auto& l : d.log.logs()) EXPECT_EQ(l.find("onConnect"), std::string::npos);
        for (auto& l : d.log.logs()) EXPECT_EQ(l.find("onDisconnect"), std::string::npos);
    }
}

TEST(DriverCalls, CallsAfterStopAnswerThatTheDriverStopped) {
    EventLog log;
    auto started = start_source(driver_with_actions, log);
    ASSERT_TRUE(std::holds_alternative<DriverHandle>(started));
    auto& handle = std::get<DriverHandle>(started);
    // This only signals the stop and leaves the handle usable, so the call below meets a stopping
    // driver. stop_driver takes the handle at the end.
    signal_driver_stop(handle);
    auto reply = call_driver_action(handle, "set", Json{{"id", "a"}, {"value", 1}}, boost::asio::use_future);
    ActionReply answer = reply.get();
    EXPECT_FALSE(answer.ok);
    // The stopped flag tells this answer apart from an ordinary refusal such as an unknown action.
    EXPECT_TRUE(answer.stopped);
    stop_driver(std::move(handle));
}
