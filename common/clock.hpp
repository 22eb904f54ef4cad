// Wall-clock time as stores and messages write it.
#pragma once

#include <chrono>
#include <cstdint>

namespace vorn {

// Milliseconds since 1970; 0 for a clock set before then.
inline std::uint64_t unix_millis_now() {
    auto since = std::chrono::system_clock::now().time_since_epoch();
    if (since.count() < 0) return 0;
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(since).count());
}

}  // namespace vorn
