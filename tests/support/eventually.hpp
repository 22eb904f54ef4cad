// Polling for effects that land on other threads (driver threads, blocking workers, timers).
#pragma once

#include <chrono>
#include <functional>
#include <thread>

namespace vorn::test {

// Polls a condition for a few seconds; true as soon as it holds.
inline bool eventually(const std::function<bool()>& check, std::chrono::milliseconds limit = std::chrono::seconds(5)) {
    auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
        if (check()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return check();
}

}  // namespace vorn::test
