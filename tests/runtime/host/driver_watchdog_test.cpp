// Runaway drivers: endless loops, stops during a loop, endless allocation. Each stays in its
// own instance, and the instance answers the next call.
#include <gtest/gtest.h>

#include <thread>

#include "runtime/host/watchdog_ticker.hpp"
#include "runtime/lib/driver_runtime_testing.hpp"
#include "tests/runtime/host/driver_support.hpp"

using namespace vorn;
using namespace vorn::test;
using namespace std::chrono_literals;

namespace {

class DriverWatchdog : public ::testing::Test {
protected:
    // The short limit only once the driver has started: a boot on a loaded machine can take longer.
    // One second still lets a busy machine finish an ordinary call in time.
    void SetUp() override {
        auto started = load_driver_dir(fixture_dir("test-runaway"), no_transport(), log.sink());
        ASSERT_TRUE(std::holds_alternative<DriverHandle>(started)) << std::get<std::string>(started);
        handle.emplace(std::move(std::get<DriverHandle>(started)));
        set_driver_time_limit(1s);  // after the boot, which a busy machine may keep longer
    }
    void TearDown() override {
        if (handle) stop_driver(std::move(*handle));
        set_driver_time_limit(10s);
    }
    void expect_answers() {
        auto reply = call(*handle, "ping");
        EXPECT_TRUE(reply.ok) << reply.error;
    }

    EventLog log;
    std::optional<DriverHandle> handle;
};

const std::string watchdog_text = "driver code ran for more than 1 s without returning and was interrupted";

}  // namespace

TEST_F(DriverWatchdog, EndlessActionIsInterruptedAndTheInstanceGoesOn) {
    auto reply = call(*handle, "loop");
    EXPECT_FALSE(reply.ok);
    EXPECT_EQ(reply.error, "Error: interrupted");
    ASSERT_TRUE(log.wait_for_error("runtime"));  // reported once the message is done
    auto errors = log.errors();
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0].where, "runtime");
    EXPECT_EQ(errors[0].message, watchdog_text);
    expect_answers();
}

TEST_F(DriverWatchdog, TheInterruptCantBeCaught) {
    call(*handle, "loopCaught");
    for (auto& [key, value] : driver_state_snapshot(*handle)) EXPECT_NE(key, "caught");
    expect_answers();
}

TEST_F(DriverWatchdog, EndlessTimerFunctionGivesTwoErrors) {
    call(*handle, "loopInTimer");
    ASSERT_TRUE(log.wait_for_error("runtime"));
    auto errors = log.errors();
    ASSERT_EQ(errors.size(), 2u);
    EXPECT_EQ(errors[0].where, "fireTimer");
    EXPECT_EQ(errors[0].message, "Error: interrupted");
    EXPECT_EQ(errors[1].message, watchdog_text);
    expect_answers();
}

TEST_F(DriverWatchdog, StopDuringALoopReturnsPromptly) {
    set_driver_time_limit(60s);
    auto reply = call_driver_action(*handle, "loop", Json::object(), boost::asio::use_future);
    ASSERT_TRUE(log.wait([](const std::vector<DriverEvent>& events) {
        for (auto& e : events)
            if (auto* line = std::get_if<DriverLogEvent>(&e); line && line->text == "[test-runaway] looping") return true;
        return false;
    }));
    auto began = std::chrono::steady_clock::now();
    stop_driver(std::move(*handle));
    handle.reset();
    // Well inside the 60 s limit: the stop ended the loop, not the watchdog.
    EXPECT_LT(std::chrono::steady_clock::now() - began, 20s);
    ASSERT_EQ(reply.wait_for(1s), std::future_status::ready);
    auto answer = reply.get();
    EXPECT_FALSE(answer.ok);
    EXPECT_EQ(answer.error, "Error: interrupted");
    EXPECT_TRUE(answer.stopped);
    for (auto& e : log.errors()) EXPECT_NE(e.where, "runtime");  // a stop isn't a runaway
}

// Reading an unhandled rejection's reason runs driver code too: it is watched like the rest.
TEST_F(DriverWatchdog, EndlessRejectionMessageIsInterrupted) {
    EXPECT_TRUE(call(*handle, "rejectEndlessMessage").ok);
    ASSERT_TRUE(log.wait_for_error("unhandledRejection"));
    auto errors = log.errors();
    ASSERT_EQ(errors.size(), 2u);
    EXPECT_EQ(errors[0].where, "runtime");
    EXPECT_EQ(errors[0].message, watchdog_text);
    EXPECT_EQ(errors[1].message, "");
    expect_answers();
}

TEST_F(DriverWatchdog, StopDuringAnEndlessRejectionMessageReturns) {
    set_driver_time_limit(60s);
    EXPECT_TRUE(call(*handle, "rejectEndlessMessage").ok);
    stop_driver(std::move(*handle));
    handle.reset();
    auto errors = log.errors();
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0].where, "unhandledRejection");
}

TEST_F(DriverWatchdog, EndlessAllocationIsOutOfMemoryForThisInstanceOnly) {
    set_driver_time_limit(120s);
    EventLog other_log;
    auto other = load_driver_dir(fixture_dir("test-runaway"), no_transport(), other_log.sink());
    ASSERT_TRUE(std::holds_alternative<DriverHandle>(other));
    auto reply = call(*handle, "allocate");
    EXPECT_FALSE(reply.ok);
    EXPECT_EQ(reply.error, "Error: out of memory");
    expect_answers();
    EXPECT_TRUE(call(std::get<DriverHandle>(other), "ping").ok);
    stop_driver(std::move(std::get<DriverHandle>(other)));
}

TEST_F(DriverWatchdog, DeepRecursionIsAnErrorOfTheAction) {
    set_driver_time_limit(60s);  // a stack overflow, not the watchdog, must end it
    EXPECT_TRUE(call(*handle, "recurse").ok);
    auto errors = log.errors();
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0].where, "action:recurse");
    EXPECT_EQ(errors[0].message, "stack overflow");
    expect_answers();
}

// Stamps are milliseconds: a stop and the work it should end often share one.
TEST(WatchdogRule, AStopEndsWorkThatBeganBeforeItEvenInTheSameMillisecond) {
    struct Case {
        std::uint64_t busy;
        std::uint64_t stop;
        bool interrupts;
    } cases[] = {
        {0, 5, false},  // idle
        {4, 5, true},
        {5, 5, true},   // began in the stop's millisecond, before it
        {6, 5, false},  // began after it
        {5, 0, false},  // no stop, within the time limit
    };
    for (const auto& c : cases) {
        Watchdog watchdog;
        watchdog.busy_since = c.busy;
        watchdog.stop_requested = c.stop;
        EXPECT_EQ(check_driver_interrupt(watchdog), c.interrupts) << c.busy << " " << c.stop;
    }
    Watchdog watchdog;
    watchdog.request_stop();
    mark_driver_busy(watchdog);  // work that begins after the stop, in the same millisecond or not
    EXPECT_GT(watchdog.busy_since.load(), watchdog.stop_requested.load());
    EXPECT_FALSE(check_driver_interrupt(watchdog));
}
