// The schedule loop: every 20 seconds it reads the local clock and runs, once per minute, the
// automations and macros whose time trigger (a fixed time, or sunrise or sunset with an offset,
// on chosen weekdays) is due.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "common/json.hpp"
#include "server/automations/sun_times.hpp"
#include "server/util/async.hpp"

namespace vorn {

struct AppState;
struct AutomationState;
struct SunTimesCache;

constexpr std::chrono::seconds SCHEDULE_PERIOD{20};

// One reading of the local clock, to the minute.
struct LocalMoment {
    LocalDate date;
    int hour = 0;         // 0-23
    int minute = 0;       // 0-59
    int weekday = 0;      // 0 = Sunday ... 6 = Saturday
    int day_of_year = 1;  // 1-366

    std::string now_text() const;   // "07:05"
    std::string date_text() const;  // "2026-03-01"
    std::string stamp() const;      // "2026-03-01T07:05"
};

// The local time of the machine's time zone at `instant`.
LocalMoment local_moment_of(std::chrono::system_clock::time_point instant);

using ScheduleClock = std::function<std::chrono::system_clock::time_point()>;

// Sunrise and sunset of the moment's date at the site, computed at most once per date.
SunTimesCache todays_sun_times(AutomationState& automations, const LocalMoment& moment);

// Whether `trigger` (null pointer when the record has none) is a time trigger due this minute.
bool is_time_trigger_due(AutomationState& automations, const LocalMoment& moment, const Json* trigger);

// Runs every due automation and starts every due macro, each at most once per minute.
void run_schedule_tick(const std::shared_ptr<AppState>& state, const LocalMoment& moment);

// Never ends: a tick at once, then one every `period`.
asio::awaitable<void> schedule_loop_task(std::shared_ptr<AppState> state, ScheduleClock clock,
                                         std::chrono::milliseconds period);

}  // namespace vorn
