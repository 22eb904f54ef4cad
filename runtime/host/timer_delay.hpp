// The delay of a driver timer, in whole milliseconds.
#pragma once

#include <chrono>
#include <cmath>
#include <cstdint>

namespace vorn {

// At least 1 ms (NaN counts as 1), the fraction dropped. Delays the clock can't represent are
// clamped to the longest wait it can (about 146 years) instead of wrapping into an instant fire.
inline std::chrono::milliseconds timer_delay(double ms) {
    using Clock = std::chrono::steady_clock;
    static const double longest =
        double(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::duration::max()).count() / 2);
    if (std::isnan(ms) || ms < 1) ms = 1;
    ms = std::floor(ms);
    if (ms > longest) ms = longest;
    return std::chrono::milliseconds(static_cast<std::int64_t>(ms));
}

}  // namespace vorn
