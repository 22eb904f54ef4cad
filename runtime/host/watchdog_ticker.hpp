// The process-wide watchdog ticker. SpiderMonkey doesn't poll an interrupt hook by itself, so
// one thread asks every busy driver engine (busy_since set) to run its interrupt check about
// every 50 ms; the check then applies the time limit and stop rule on the driver thread.
#pragma once

#include <chrono>
#include <memory>

#include "runtime/engine/engine.hpp"
#include "runtime/lib/driver_runtime.hpp"

namespace vorn {

constexpr std::chrono::milliseconds watchdog_tick{50};

// Watched until either share expires (the driver thread has ended).
void watch_driver(const std::shared_ptr<Watchdog>& watchdog, const std::shared_ptr<InterruptLine>& line);

// Stamps `busy_since` as a piece of work begins. Work that begins after a stop request is
// stamped after it even within the same millisecond, so a stamp at or below the stop's means the
// work began before the stop.
void mark_driver_busy(Watchdog& watchdog);

// The rule of the interrupt hook: true stops the running script. Sets `interrupted` when the
// current piece of work ran over the time limit; a stop request overtaking the work stops it
// without setting it.
bool check_driver_interrupt(Watchdog& watchdog);

// "driver code ran for more than {} s without returning and was interrupted"
std::string interrupted_text();

}  // namespace vorn
