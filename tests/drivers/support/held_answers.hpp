// Letting go the answers a device held back (later()): only once the driver has handled the other
// answers it had, so that what it does next is what it does with the slow answer.
#pragma once

#include <cstddef>
#include <cstdint>

#include <gtest/gtest.h>

#include "tests/drivers/support/driver_harness.hpp"
#include "tests/drivers/support/http_device.hpp"

namespace vorn::drivers_test {

// When the held answers go: once `after` more requests came and the driver's live timers are down
// to `timers` (its polls and the time limits of the requests still waiting: each request's limit
// ends when its answer has been handled).
struct HeldRelease {
    std::size_t after = 0;
    std::uint64_t timers = 0;
};

// `seen`: the requests the device had seen before those `release.after` counts; `released` gets
// how many answers went.
inline void let_held_answers_go(HttpDevice& device, RunningDriver& driver, std::size_t seen, const HeldRelease& release,
                                std::size_t* released = nullptr) {
    ASSERT_TRUE(device.wait_requests(seen + release.after)) << "seen:" << describe(device.requests());
    auto timers = release.timers;
    ASSERT_TRUE(driver.wait_activity([timers](const DriverActivity& a) { return a.live_timers <= timers; }))
        << "live timers: " << driver.activity().live_timers;
    auto count = device.answer_held();
    EXPECT_GT(count, 0u) << "no answer was held back";
    if (released) *released = count;
}

}  // namespace vorn::drivers_test
