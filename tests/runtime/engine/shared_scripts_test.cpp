// Scripts compiled once per process: a later engine runs the kept compiled form and must behave,
// fail and name its source exactly as the engine that compiled the text did.
#include <gtest/gtest.h>

#include <thread>

#include "runtime/engine/engine.hpp"

using namespace vorn;

namespace {

// SpiderMonkey allows one context per thread at a time: each engine here ends before the next.
std::unique_ptr<Engine> new_engine() {
    // Each engine gets its own InterruptLine and default limits. A failed creation is recorded
    // with its error text and the null pointer is still returned, which the threaded tests check
    // before using it.
    std::string error;
    auto engine = Engine::create(EngineLimits{}, nullptr, std::make_shared<InterruptLine>(), &error);
    EXPECT_TRUE(engine) << error;
    return engine;
}

std::string failure_text(const JsResult& result) { return result.ok() ? "(ok)" : result.failure->text; }

// Calls a method of the script's __vorn object. A result that is not a number becomes -1, which
// none of the tests expect, so as_number is only reached for a number.
double number_from(Engine& engine, const std::string& method, std::vector<JsValue> args = {}) {
    JsResult result = engine.call_vorn(method, args, true);
    EXPECT_TRUE(result.ok()) << failure_text(result);
    return result.value.kind() == JsValue::Kind::Number ? result.value.as_number() : -1;
}

// The kind is tested before as_bool is called, and a failed call is recorded separately with its
// text.
bool bool_from(Engine& engine, const std::string& method) {
    JsResult result = engine.call_vorn(method, {}, true);
    EXPECT_TRUE(result.ok()) << failure_text(result);
    return result.value.kind() == JsValue::Kind::Boolean && result.value.as_bool();
}

}  // namespace

TEST(SharedScripts, LaterEnginesBehaveAndFailLikeTheFirst) {
    const std::string text =
        "globalThis.__vorn = { twice(n) { return n * 2; },\n"
        "  boom() { throw new Error('boom'); } };\n";
    const std::string path = "/drivers/shared/driver.js";
    std::string expected;
    {
        // This scope ends the reference engine before the loop creates the next one on the same
        // thread.
        auto engine = new_engine();
        ASSERT_TRUE(engine->evaluate(text, path, false).ok());
        expected = failure_text(engine->call_vorn("boom", {}));
    }
    EXPECT_NE(expected.find(path + ":2"), std::string::npos) << expected;
    for (int i = 0; i < 3; ++i) {  // the first compiles, the others reuse
        auto engine = new_engine();
        JsResult loaded = engine->evaluate_shared(text, path, false);
        ASSERT_TRUE(loaded.ok()) << failure_text(loaded);
        EXPECT_EQ(number_from(*engine, "twice", {JsValue(21)}), 42);
        EXPECT_EQ(failure_text(engine->call_vorn("boom", {})), expected) << "engine " << i;
    }
}

TEST(SharedScripts, KeptValueComesFromEachEnginesOwnRun) {
    // The script's last expression is a function, and that is the value being kept. The later call
    // passes no arguments of its own, so first(f) can only return 7 if the kept function is handed
    // in as f.
    const std::string text = "globalThis.__vorn = { first(f) { return f(); } };\n(function () { return 7; })";
    for (int i = 0; i < 2; ++i) {
        auto engine = new_engine();
        ASSERT_TRUE(engine->evaluate_shared(text, "kept.js", false, true).ok());
        JsResult result = engine->call_vorn("first", {}, true, true);
        ASSERT_TRUE(result.ok()) << failure_text(result);
        EXPECT_EQ(result.value.as_number(), 7);
    }
}

TEST(SharedScripts, SameNameWithAnotherTextRunsTheNewText) {
    // The order 1, 2, 1 covers both directions. A lookup by name alone would answer 1 on the
    // second pass, and one that remembered only the latest text's result would answer 2 on the
    // third.
    for (int version : {1, 2, 1}) {
        auto engine = new_engine();
        std::string text = "globalThis.__vorn = { version() { return " + std::to_string(version) + "; } };";
        ASSERT_TRUE(engine->evaluate_shared(text, "/drivers/edited/driver.js", false).ok());
        EXPECT_EQ(number_from(*engine, "version"), version);
    }
}

TEST(SharedScripts, StrictModeIsKeptApartForTheSameText) {
    const std::string text =
        "globalThis.__vorn = { strict() { return (function () { return this === undefined; })(); } };";
    // In a plain function call, this is undefined in strict mode and the global object otherwise,
    // so strict() reports the mode the script really ran in. Alternating makes each mode run again
    // after the other has been compiled from the same text and name.
    for (bool strict : {true, false, true, false}) {
        auto engine = new_engine();
        ASSERT_TRUE(engine->evaluate_shared(text, "mode.js", strict).ok());
        EXPECT_EQ(bool_from(*engine, "strict"), strict);
    }
}

TEST(SharedScripts, SyntaxErrorsReadAsFromEvaluate) {
    // The function body is never closed, so compiling fails before anything runs.
    const std::string text = "exports.create = function (ctx) {";
    const std::string path = "/drivers/broken/driver.js";
    std::string expected;
    {
        auto engine = new_engine();
        expected = failure_text(engine->evaluate(text, path, false));
    }
    EXPECT_NE(expected.find(path), std::string::npos) << expected;
    for (int i = 0; i < 2; ++i) {  // a failed compile is not kept: each engine reports it afresh
        auto engine = new_engine();
        EXPECT_EQ(failure_text(engine->evaluate_shared(text, path, false)), expected);
    }
}

TEST(SharedScripts, ManyEnginesStartOneTextAtOnce) {
    std::string text = "globalThis.__vorn = { sum() { let s = 0; for (const n of [1, 2, 3]) s += n; return s; } };";
    text += std::string(20000, '\n');  // a text long enough that its compile overlaps the others'
    constexpr int engines = 16;
    // One slot per thread, sized before the threads start: each thread writes only its own
    // element, so no lock is needed. A slot left at 0 marks an engine that failed to start or
    // load.
    std::vector<double> sums(engines, 0);
    std::vector<std::thread> threads;
    for (int i = 0; i < engines; ++i) {
        threads.emplace_back([&, i] {
            auto engine = new_engine();
            if (engine && engine->evaluate_shared(text, "together.js", true).ok()) sums[i] = number_from(*engine, "sum");
        });
    }
    // Joining first makes every thread's write visible to the checks below.
    for (auto& t : threads) t.join();
    for (int i = 0; i < engines; ++i) EXPECT_EQ(sums[i], 6) << "engine " << i;
}

// The first engine keeps the functions its start compiled; later engines get them compiled and
// must run them, fail in them and name their lines just as if they had compiled them.
TEST(SharedScripts, FunctionsKeptFromAStartRunAsIfCompiledAfresh) {
    const std::string text =
        "let calls = 0;\n"
        "function counter() { return ++calls; }\n"
        "function fail() {\n"
        "  throw new Error('failed at line 4');\n"
        "}\n"
        "function notRunAtStart(n) { return (x => x + n)(1); }\n"
        "globalThis.__vorn = { counter, fail, notRunAtStart,\n"
        "  start() { counter(); try { fail(); } catch (e) {} return calls; } };\n";
    const std::string path = "/drivers/kept/driver.js";
    std::string expected;
    for (int i = 0; i < 3; ++i) {  // the first records, the others run what it kept
        auto engine = new_engine();
        ASSERT_TRUE(engine->evaluate_shared(text, path, false).ok());
        // start() calls counter once, so calls is 1 in every engine. A higher number would mean
        // that script state leaked from an earlier engine along with the compiled code.
        EXPECT_EQ(number_from(*engine, "start"), 1) << "engine " << i;
        // The call comes after start(), when counter and fail have run and notRunAtStart has not.
        // The calls below must work for both sorts afterwards.
        engine->keep_started_functions();
        EXPECT_EQ(number_from(*engine, "counter"), 2) << "engine " << i;
        // This function first runs here, after the keeping step: (x => x + 41)(1) gives 42.
        EXPECT_EQ(number_from(*engine, "notRunAtStart", {JsValue(41)}), 42) << "engine " << i;
        std::string failure = failure_text(engine->call_vorn("fail", {}));
        if (i == 0) expected = failure;
        EXPECT_EQ(failure, expected) << "engine " << i;
    }
    EXPECT_NE(expected.find(path + ":4"), std::string::npos) << expected;
}

// Engines that start while another records, and one that records after an engine dropped its
// recording unfinished.
TEST(SharedScripts, EnginesStartWhileOneRecords) {
    std::string text = "globalThis.__vorn = { sum() { let s = 0; for (const n of [1, 2, 3]) s += n; return s; } };";
    text += std::string(20000, '\n');
    {
        // This engine runs the script but ends without calling keep_started_functions, which
        // leaves its recording unfinished for the engines below.
        auto unfinished = new_engine();
        ASSERT_TRUE(unfinished->evaluate_shared(text, "recorded.js", true).ok());
        EXPECT_EQ(number_from(*unfinished, "sum"), 6);
    }
    constexpr int engines = 16;
    std::vector<double> sums(engines, 0);
    std::vector<std::thread> threads;
    for (int i = 0; i < engines; ++i) {
        threads.emplace_back([&, i] {
            auto engine = new_engine();
            if (!engine || !engine->evaluate_shared(text, "recorded.js", true).ok()) return;
            double first = number_from(*engine, "sum");
            engine->keep_started_functions();
            // The slot is filled only when the run before keeping gave 6, so a final 6 proves the
            // runs on both sides of keep_started_functions.
            if (first == 6) sums[i] = number_from(*engine, "sum");
        });
    }
    for (auto& t : threads) t.join();
    for (int i = 0; i < engines; ++i) EXPECT_EQ(sums[i], 6) << "engine " << i;
    // One more engine starts when all the threads are done, to show that what they left behind
    // still runs.
    auto after = new_engine();
    ASSERT_TRUE(after->evaluate_shared(text, "recorded.js", true).ok());
    EXPECT_EQ(number_from(*after, "sum"), 6);
}
