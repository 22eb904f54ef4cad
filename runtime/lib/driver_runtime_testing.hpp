// What tests (and benchmarks) turn and read on the driver runtime, never user settings: a shorter
// time limit, faster driver clocks, and counts of what a driver thread has handled, so that a test
// waits for a driver to be done with what it was given instead of guessing a time.
#pragma once

#include <chrono>
#include <cstdint>

#include "runtime/lib/driver_runtime.hpp"

namespace vorn {

// How many TCP connections the driver has handled the opening of so far.
std::uint64_t driver_connections_opened(const DriverHandle& handle);

// What a driver thread has handled so far, with the promise jobs each message queued.
struct DriverActivity {
    std::uint64_t timers_fired = 0;    // timer callbacks run
    std::uint64_t live_timers = 0;     // timers started and neither cancelled nor run out
    std::uint64_t bytes_received = 0;  // of the current TCP connection, handed to the driver
    std::uint64_t bytes_sent = 0;      // of the current TCP connection, queued for the device
};
DriverActivity driver_activity(const DriverHandle& handle);

// How long one message's driver code may run before it is interrupted: 10 s unless changed here.
void set_driver_time_limit(std::chrono::milliseconds limit);
std::chrono::milliseconds driver_time_limit();

// How fast driver timers run against real time: 1 unless raised here, so that a 30 s poll or a
// 10 s keep-alive comes round in milliseconds.
void set_driver_clock_speed(double factor);
double driver_clock_speed();

}  // namespace vorn
