/*
 * Decides which automations and macros are due at a local minute and fires them. Each tick turns
 * the clock into a LocalMoment, copies the due records out of the locked lists, and drops those
 * whose stored stamp shows they already fired in that minute. Sun-based triggers go through a
 * cache holding one date's sunrise and sunset, which is filled from the site settings on first
 * need. The loop ticks several times a minute, so the stamps are what keep a record from firing
 * again on the next tick.
 */
#include "server/automations/schedule.hpp"

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <limits>

#include "server/automations/automation_state.hpp"
#include "server/automations/console_lines.hpp"
#include "server/automations/runners.hpp"
#include "server/automations/value_rules.hpp"
#include "server/main/app_state.hpp"

namespace vorn {

namespace {

// Modulus for the wrap around midnight in shift_time.
constexpr std::int64_t MINUTES_PER_DAY = 1440;

std::string two_digit_time(std::int64_t hour, std::int64_t minute) {
    char text[16];
    std::snprintf(text, sizeof text, "%02lld:%02lld", static_cast<long long>(hour), static_cast<long long>(minute));
    return text;
}

// "days" limits the weekdays when it is an array: only its JSON numbers count, [] means never.
bool weekday_allowed(const Json& trigger, int weekday) {
    // The comparison is made on doubles, so 1 and 1.0 both match Monday, while the text "1" is
    // ignored.
    const Json* days = member(trigger, "days");
    if (!days || !days->is_array()) return true;
    for (auto& day : *days)
        if (day.is_number() && day.get<double>() == weekday) return true;
    return false;
}

// Minutes cut toward zero; NaN is 0, values beyond the 64-bit range take its nearest end.
std::int64_t offset_minutes(const Json& trigger) {
    double o = coerce_to_number(member(trigger, "offsetMin"));
    if (std::isnan(o)) return 0;
    o = std::trunc(o);
    // The bound is 2^63, the first double above the 64-bit range. Casting a value at or past it
    // would be undefined, so both ends are handled before the cast; -30.7 simply becomes -30.
    if (o >= 9.2233720368547758e18) return std::numeric_limits<std::int64_t>::max();
    if (o <= -9.2233720368547758e18) return std::numeric_limits<std::int64_t>::min();
    return static_cast<std::int64_t>(o);
}

// Accepts an optional sign followed by digits only; an empty text, a lone sign or any other
// character gives nullopt.
std::optional<std::int64_t> parse_decimal(const std::string& text) {
    if (text.empty()) return std::nullopt;
    std::size_t i = (text[0] == '+' || text[0] == '-') ? 1 : 0;
    if (i == text.size()) return std::nullopt;
    std::int64_t value = 0;
    for (; i < text.size(); ++i) {
        if (text[i] < '0' || text[i] > '9') return std::nullopt;
        // Stops while value * 10 + 9 is still sure to fit. The value is never negative here, so
        // negating it at the end can't overflow either.
        if (value > (std::numeric_limits<std::int64_t>::max() - 9) / 10) return std::nullopt;
        value = value * 10 + (text[i] - '0');
    }
    return text[0] == '-' ? -value : value;
}

// The sun time moved by the offset, wrapping around midnight within the same date.
std::optional<std::string> shift_time(const std::string& time, std::int64_t offset) {
    // With no offset the text is passed on unparsed.
    if (offset == 0) return time;
    auto colon = time.find(':');
    if (colon == std::string::npos) return std::nullopt;
    auto hours = parse_decimal(time.substr(0, colon));
    auto minutes = parse_decimal(time.substr(colon + 1));
    if (!hours || !minutes) return std::nullopt;
    // Reduce each part first so no sum can overflow.
    std::int64_t m = (offset % MINUTES_PER_DAY + (*hours % MINUTES_PER_DAY) * 60 % MINUTES_PER_DAY +
                      *minutes % MINUTES_PER_DAY) % MINUTES_PER_DAY;
    // The remainder keeps the sign of the sum. For "06:10" and -400 the sum is -400 + 360 + 10 =
    // -30, which becomes 1410 and so "23:30".
    if (m < 0) m += MINUTES_PER_DAY;
    return two_digit_time(m / 60, m % 60);
}

// The due records of one list, copied out in list order.
std::vector<Json> filter_due_time_triggers(AutomationState& automations, Guarded<std::vector<Json>>& list,
                                           const LocalMoment& moment) {
    std::vector<Json> due;
    // Held while the triggers are examined, and that can take the sun_times and settings locks
    // inside it. Code holding either of those must not then wait for a list lock, or the two could
    // deadlock.
    std::lock_guard lock(list.mutex);
    for (auto& record : list.value)
        if (is_time_trigger_due(automations, moment, member(record, "trigger"))) due.push_back(record);
    return due;
}

// Stores this minute's stamp for the record; false when it already fired in this minute.
bool first_in_minute(Guarded<FiredStamps>& fired, const Json& record, const std::string& stamp) {
    std::string id = coerce_to_text(member(record, "id"));
    std::lock_guard lock(fired.mutex);
    // A first sighting inserts the stamp and counts as fresh; otherwise the old stamp is compared
    // and replaced. Stamps use local time and are written only for due records, so when clocks go
    // back and 01:30 comes twice on one date, a 01:30 trigger finds its own stamp and doesn't fire
    // again.
    auto [it, inserted] = fired.value.try_emplace(id, stamp);
    if (inserted) return true;
    bool fresh = it->second != stamp;
    it->second = stamp;
    return fresh;
}

}  // namespace

std::string LocalMoment::now_text() const { return two_digit_time(hour, minute); }

std::string LocalMoment::date_text() const {
    char text[32];
    std::snprintf(text, sizeof text, "%04d-%02d-%02d", date.year, date.month, date.day);
    return text;
}

std::string LocalMoment::stamp() const { return date_text() + "T" + now_text(); }

LocalMoment local_moment_of(std::chrono::system_clock::time_point instant) {
    std::time_t seconds = std::chrono::system_clock::to_time_t(instant);
    std::tm local{};
    ::localtime_r(&seconds, &local);
    LocalMoment moment;
    // The tm fields count years from 1900 and months from 0, and tm_yday starts at 0, hence the
    // corrections here and for day_of_year.
    moment.date = LocalDate{local.tm_year + 1900, local.tm_mon + 1, local.tm_mday};
    moment.hour = local.tm_hour;
    moment.minute = local.tm_min;
    moment.weekday = local.tm_wday;
    moment.day_of_year = local.tm_yday + 1;
    return moment;
}

SunTimesCache todays_sun_times(AutomationState& automations, const LocalMoment& moment) {
    std::string date = moment.date_text();
    {
        // The lock covers only the lookup and is taken again to store the result, so it isn't held
        // during the calculation or while the settings are locked.
        std::lock_guard lock(automations.sun_times.mutex);
        auto& cache = automations.sun_times.value;
        if (cache && cache->date == date) return *cache;
    }
    Json settings;
    {
        std::lock_guard lock(automations.settings.mutex);
        settings = automations.settings.value;
    }
    // Both times start empty and stay so for unusable coordinates or a sun that doesn't cross the
    // horizon. That result is cached too, so it isn't recomputed on every tick of the date.
    SunTimesCache fresh{date, std::nullopt, std::nullopt};
    double latitude = coerce_to_number(member(settings, "latitude"));
    double longitude = coerce_to_number(member(settings, "longitude"));
    if (std::isfinite(latitude) && std::isfinite(longitude)) {
        if (auto ut = compute_sun_event_utc(latitude, longitude, moment.day_of_year, true))
            fresh.sunrise = format_sun_time_local(moment.date, *ut);
        if (auto ut = compute_sun_event_utc(latitude, longitude, moment.day_of_year, false))
            fresh.sunset = format_sun_time_local(moment.date, *ut);
    }
    std::lock_guard lock(automations.sun_times.mutex);
    automations.sun_times.value = fresh;
    return fresh;
}

bool is_time_trigger_due(AutomationState& automations, const LocalMoment& moment, const Json* trigger) {
    if (!trigger) return false;
    const Json* type = member(*trigger, "type");
    if (!type || !type->is_string() || type->get_ref<const std::string&>() != "time") return false;
    // Checked before the mode, so a trigger excluded by its weekday never causes a sun
    // calculation. The weekday is that of the current moment, even when an offset wraps the time
    // past midnight.
    if (!weekday_allowed(*trigger, moment.weekday)) return false;
    const Json* mode = member(*trigger, "mode");
    std::string mode_text = mode && mode->is_string() ? mode->get<std::string>() : std::string();
    // A missing, empty or non-text mode counts as fixed. The time is compared as text, so it must
    // be zero-padded: "7:05" doesn't equal "07:05".
    if (mode_text.empty() || mode_text == "fixed") {
        const Json* time = member(*trigger, "time");
        return time && time->is_string() && time->get_ref<const std::string&>() == moment.now_text();
    }
    SunTimesCache sun = todays_sun_times(automations, moment);
    // Any mode other than "sunrise" that gets this far uses the sunset.
    const std::optional<std::string>& sun_time = mode_text == "sunrise" ? sun.sunrise : sun.sunset;
    if (!sun_time) return false;
    auto shifted = shift_time(*sun_time, offset_minutes(*trigger));
    return shifted && *shifted == moment.now_text();
}

void run_schedule_tick(const std::shared_ptr<AppState>& state, const LocalMoment& moment) {
    AutomationState& automations = *state->automations;
    std::string stamp = moment.stamp();
    // The due records are copies and the list lock is already released, which matters because a
    // macro action locks the macro list again in find_macro. The stamp is stored before the run,
    // so an automation skipped by its conditions isn't tried again within the same minute.
    for (auto& automation : filter_due_time_triggers(automations, automations.automations, moment))
        if (first_in_minute(automations.fired_automations, automation, stamp)) run_automation(state, automation);
    for (auto& macro : filter_due_time_triggers(automations, automations.macros, moment))
        if (first_in_minute(automations.fired_macros, macro, stamp)) run_macro(state, macro);
}

asio::awaitable<void> schedule_loop_task(std::shared_ptr<AppState> state, ScheduleClock clock,
                                         std::chrono::milliseconds period) {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    auto next = std::chrono::steady_clock::now();
    for (;;) {
        // Without this catch one failing tick would end the coroutine, and with it all later
        // ticks.
        try {
            run_schedule_tick(state, local_moment_of(clock()));
        } catch (const std::exception& e) {
            print_err_line(std::string("[automation error] schedule tick failed: ") + e.what());
        }
        // Deadlines advance from the previous deadline rather than from the end of the tick, so
        // the time a tick takes doesn't add up as drift. The steady clock also keeps the spacing
        // unaffected by changes to the wall clock.
        next += period;
        timer.expires_at(next);
        co_await timer.async_wait(asio::use_awaitable);
    }
}

void spawn_schedule_loop(std::shared_ptr<AppState> state) {
    // The coroutine holds its own shared_ptr, so the state lives at least as long as the loop.
    asio::co_spawn(state->runtime.io(),
                   schedule_loop_task(state, [] { return std::chrono::system_clock::now(); },
                                      std::chrono::duration_cast<std::chrono::milliseconds>(SCHEDULE_PERIOD)),
                   asio::detached);
}

}  // namespace vorn
