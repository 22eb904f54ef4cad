// ctx.clock timers over timerStart/timerCancel and FireTimer.
#include <gtest/gtest.h>

#include "runtime/host/timer_delay.hpp"
#include "tests/runtime/host/driver_support.hpp"

using namespace vorn;
using namespace vorn::test;
using namespace std::chrono_literals;

// Checks how a requested delay becomes a timer's wait, first by calling timer_delay directly, then
// through a driver whose timers log when they fire. The second test compares the whole log, so a
// timer that fires wrongly shows up as an extra line.
TEST(DriverTimers, DelayIsClampedNeverWrapped) {
    EXPECT_EQ(timer_delay(0), 1ms);
    EXPECT_EQ(timer_delay(-5), 1ms);
    EXPECT_EQ(timer_delay(std::nan("")), 1ms);
    EXPECT_EQ(timer_delay(2.9), 2ms);
    auto huge = timer_delay(1e300);
    EXPECT_GT(huge, std::chrono::hours(24 * 365 * 100));
    // Adding the delay to now must not overflow the clock.
    auto now = std::chrono::steady_clock::now();
    EXPECT_GT(now + huge, now);
    // This is 2 to the power of 64, too large for a 64-bit integer, and it must end at the same
    // cap as 1e300.
    EXPECT_EQ(timer_delay(1.8446744073709552e19), huge);
}

TEST(DriverTimers, OneShotRepeatingCancelledAndHuge) {
    EventLog log;
    auto started = start_source(R"JS(
exports.create = (ctx) => {
  let ticks = 0;
  ctx.clock.after(1e300, () => ctx.log("huge fired"));
  ctx.clock.after(Infinity, () => ctx.log("infinite fired"));
  const once = ctx.clock.after(1, () => { ctx.log("once"); once.cancel(); });
  const cancelled = ctx.clock.after(5, () => ctx.log("cancelled fired"));
  cancelled.cancel();
  cancelled.cancel();
  const every = ctx.clock.every("soon", () => {
    ticks += 1;
    if (ticks === 3) {
      every.cancel();
      ctx.log("three ticks");
      // Due after a fourth tick and the cancelled timer would have been: they had their time once it fires.
      ctx.clock.after(20, () => ctx.log("later"));
    }
  });
};
)JS",
                                log);
    ASSERT_TRUE(std::holds_alternative<DriverHandle>(started));
    auto& handle = std::get<DriverHandle>(started);
    // The three awaited events are the lines "once", "three ticks" and "later".
    EXPECT_TRUE(log.wait([](auto& events) { return events.size() >= 3; }, 5s));
    // No such action is registered; only the answer's arrival matters, so the reply is ignored.
    call(handle, "none");  // answered once the timer function that logged is done: the stop can't cut into it
    stop_driver(std::move(handle));
    EXPECT_EQ(log.logs(), (std::vector<std::string>{"[test] once", "[test] three ticks", "[test] later"}));
    for (auto& e : log.errors()) ADD_FAILURE() << e.where << ": " << e.message;
}
