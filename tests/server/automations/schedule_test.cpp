/*
 * Checks when time triggers come due and how the schedule tick and loop fire them. The moment is
 * handed in as a LocalMoment or read from a clock function, so nothing here waits for a real
 * minute. The smaller tests ask is_time_trigger_due or todays_sun_times directly; the later ones
 * put records in the automation and macro lists, run ticks, and read the outcome from the recorder
 * or from captured standard output. Sun times are cached per date in the shared automation state,
 * so the order of settings changes and cache resets matters.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <ctime>

#include "automation_fixture.hpp"
#include "server/automations/schedule.hpp"

namespace vorn {
namespace {

using test::AutomationFixture;
using test::eventually;

// Holds a TZ rule for the object's lifetime. The tzset call after each change makes the C
// library's local time conversions take up the new rule. The destructor removes TZ instead of
// putting an earlier value back, so these objects are not meant to be nested.
class ScopedUtc {
public:
    ScopedUtc() { set("UTC0"); }
    explicit ScopedUtc(const char* rule) { set(rule); }
    ~ScopedUtc() {
        ::unsetenv("TZ");
        ::tzset();
    }

private:
    void set(const char* rule) {
        ::setenv("TZ", rule, 1);
        ::tzset();
    }
};

// 21 June 2026 is a Sunday, day 172.
LocalMoment moment_at(int hour, int minute, int weekday = 0, LocalDate date = {2026, 6, 21}, int day_of_year = 172) {
    // The weekday and day of the year are not derived from the date. A test that moves the date
    // has to pass all three together, as {2026, 6, 22} goes with weekday 1 and day 173.
    LocalMoment m;
    m.date = date;
    m.hour = hour;
    m.minute = minute;
    m.weekday = weekday;
    m.day_of_year = day_of_year;
    return m;
}

class ScheduleTest : public AutomationFixture {
protected:
    // Sun times are compared as local clock times, so expected texts such as 02:42 hold only while
    // the zone is fixed to UTC.
    ScopedUtc utc;

    // Replaces the settings but leaves the sun time cache alone, so times already computed for a
    // date stay in force until the cache is reset or the date changes.
    void set_site(Json settings) {
        std::lock_guard lock(automations().settings.mutex);
        automations().settings.value = std::move(settings);
    }
    bool due(const Json& trigger, const LocalMoment& moment) {
        return is_time_trigger_due(automations(), moment, &trigger);
    }
    // Neither add function takes a lock, so records must go in before a tick or the loop starts to
    // read the lists.
    void add_automation(Json record) { automations().automations.value.push_back(std::move(record)); }
    void add_macro(Json record) { automations().macros.value.push_back(std::move(record)); }
};

Json action(const std::string& action_id) { return Json{{"instanceId", "lamp"}, {"actionId", action_id}}; }

TEST_F(ScheduleTest, FixedTimesAndWeekdays) {
    struct Case { Json trigger; LocalMoment moment; bool due; };
    const Json seven = {{"type", "time"}, {"time", "07:00"}};
    // Copies the base trigger and sets one key, so no case changes the trigger another case uses.
    auto with = [&](const char* key, Json value) { Json t = seven; t[key] = std::move(value); return t; };
    // The date stays on a Sunday while the weekday argument varies. The Monday case can therefore
    // pass only if the day filter reads the moment's weekday field and does not work it out from
    // the date.
    const Case cases[] = {
        {seven, moment_at(7, 0), true},
        {seven, moment_at(7, 1), false},
        {seven, moment_at(19, 0), false},
        {Json{{"type", "time"}, {"time", "7:00"}}, moment_at(7, 0), false},     // not in the five-character form
        {Json{{"type", "time"}}, moment_at(7, 0), false},                       // no time at all
        {Json{{"type", "event"}, {"time", "07:00"}}, moment_at(7, 0), false},
        {with("mode", "fixed"), moment_at(7, 0), true},
        {with("mode", ""), moment_at(7, 0), true},
        {with("offsetMin", 30), moment_at(7, 0), true},                         // offsets only move sun times
        {with("days", Json::array({1, 2, 3, 4, 5})), moment_at(7, 0, 1), true},  // Monday
        {with("days", Json::array({1, 2, 3, 4, 5})), moment_at(7, 0, 0), false}, // Sunday
        {with("days", Json::array({1, 2, 3, 4, 5})), moment_at(7, 0, 6), false}, // Saturday
        {with("days", Json::array()), moment_at(7, 0, 3), false},                // empty: never
        {with("days", "1,2"), moment_at(7, 0, 0), true},                         // not an array: every day
        {with("days", Json::array({2.0})), moment_at(7, 0, 2), true},
        {with("days", Json::array({"2"})), moment_at(7, 0, 2), false},           // only numbers count
    };
    for (auto& c : cases) EXPECT_EQ(due(c.trigger, c.moment), c.due) << c.trigger.dump() << " at " << c.moment.stamp();
    // A trigger that is missing altogether is passed as a null pointer and is not due.
    EXPECT_FALSE(is_time_trigger_due(automations(), moment_at(7, 0), nullptr));
}

TEST_F(ScheduleTest, SunTimesWithOffsets) {
    set_site({{"latitude", 52.52}, {"longitude", 13.405}});  // sunrise 02:42, sunset 19:33 (UTC)
    // A null offset leaves offsetMin out of the trigger instead of storing a null under that key.
    auto sun = [](const char* mode, Json offset) {
        Json t = {{"type", "time"}, {"mode", mode}};
        if (!offset.is_null()) t["offsetMin"] = std::move(offset);
        return t;
    };
    struct Case { Json trigger; int hour, minute; bool due; };
    // The offset is cut to whole minutes, added to the sun time and wrapped at 1440. For 1e30 the
    // largest 64-bit value leaves 1087 after division by 1440; 02:42 is minute 162, and 162 + 1087
    // = 1249, which is 20:49. For -1e30 the remainder is -1088, giving -926, which wraps to 514,
    // or 08:34.
    const Case cases[] = {
        {sun("sunrise", nullptr), 2, 42, true},
        {sun("sunrise", -30), 2, 12, true},
        {sun("sunrise", -30), 2, 42, false},
        {sun("sunrise", 1440), 2, 42, true},          // a whole day round
        {sun("sunrise", "15"), 2, 57, true},          // any value the number rule reads
        {sun("sunrise", 1.9), 2, 43, true},           // cut toward zero
        {sun("sunrise", -1.9), 2, 41, true},
        {sun("sunrise", "soon"), 2, 42, true},        // NaN counts as 0
        {sun("sunrise", 1e30), 20, 49, true},         // taken as the largest 64-bit value
        {sun("sunrise", -1e30), 8, 34, true},
        {sun("sunset", nullptr), 19, 33, true},
        {sun("Sunrise", nullptr), 19, 33, true},      // only "sunrise" exactly means sunrise
        {sun("dusk", nullptr), 19, 33, true},
    };
    for (auto& c : cases) EXPECT_EQ(due(c.trigger, moment_at(c.hour, c.minute)), c.due) << c.trigger.dump();
}

// The cache is filled by hand with the date that moment_at uses by default, so these times are
// taken as they stand and no site settings are needed.
TEST_F(ScheduleTest, OffsetsWrapAcrossMidnightWithinTheSameDate) {
    {
        std::lock_guard lock(automations().sun_times.mutex);
        automations().sun_times.value = SunTimesCache{"2026-06-21", "00:05", "23:50"};
    }
    // 00:05 less 10 minutes is minute -5, which wraps to 1435, or 23:55. It is due late on the
    // same date, not on the evening before.
    EXPECT_TRUE(due({{"type", "time"}, {"mode", "sunrise"}, {"offsetMin", -10}}, moment_at(23, 55)));
    // 23:50 is minute 1430; 20 more make 1450, which wraps to 10, or 00:10.
    EXPECT_TRUE(due({{"type", "time"}, {"mode", "sunset"}, {"offsetMin", 20}}, moment_at(0, 10)));
    EXPECT_FALSE(due({{"type", "time"}, {"mode", "sunset"}, {"offsetMin", 20}}, moment_at(23, 50)));
}

TEST_F(ScheduleTest, SiteSettingsDecideWhetherSunTimesExist) {
    Json sunrise = {{"type", "time"}, {"mode", "sunrise"}};
    // The cache is cleared with each change, since times kept for the same date would hide the new
    // settings. The settings lock is released when set_site returns, so the two mutexes are not
    // held together.
    auto sunrise_at = [&](Json settings) {
        set_site(std::move(settings));
        std::lock_guard lock(automations().sun_times.mutex);
        automations().sun_times.value.reset();
    };
    sunrise_at({{"latitude", 52.52}});  // no longitude
    EXPECT_FALSE(todays_sun_times(automations(), moment_at(0, 0)).sunrise);
    sunrise_at(Json::array({52.52, 13.405}));  // not an object
    EXPECT_FALSE(todays_sun_times(automations(), moment_at(0, 0)).sunrise);
    sunrise_at({{"latitude", 78}, {"longitude", 15}});  // polar day
    auto polar = todays_sun_times(automations(), moment_at(0, 0));
    EXPECT_FALSE(polar.sunrise);
    EXPECT_FALSE(polar.sunset);
    sunrise_at({{"latitude", nullptr}, {"longitude", nullptr}});  // null reads as 0
    auto equator = todays_sun_times(automations(), moment_at(0, 0));
    ASSERT_TRUE(equator.sunrise);
    EXPECT_EQ(equator.sunrise->substr(0, 3), "05:");
    // Feeds the computed time back in as the moment, which ties the trigger check to the same
    // sunrise that todays_sun_times reports.
    EXPECT_TRUE(due(sunrise, moment_at(std::stoi(equator.sunrise->substr(0, 2)), std::stoi(equator.sunrise->substr(3)))));
}

TEST_F(ScheduleTest, SunTimesAreComputedOncePerDate) {
    set_site({{"latitude", 52.52}, {"longitude", 13.405}});
    EXPECT_EQ(todays_sun_times(automations(), moment_at(0, 0)).sunrise, "02:42");
    set_site({{"latitude", -33.87}, {"longitude", 151.21}});  // changed by hand: not seen the same day
    EXPECT_EQ(todays_sun_times(automations(), moment_at(12, 0)).sunrise, "02:42");
    // The new date no longer matches the cached one, so the times are computed again, this time
    // from the settings changed the day before.
    auto next_day = todays_sun_times(automations(), moment_at(0, 0, 1, {2026, 6, 22}, 173));
    EXPECT_EQ(next_day.date, "2026-06-22");
    EXPECT_NE(next_day.sunrise, "02:42");
}

// The guard works on the date and the minute together: repeated ticks at 07:00 fire once, 07:01
// does not match the trigger, and 07:00 on the next date fires again.
TEST_F(ScheduleTest, FiresOncePerMinute) {
    add_automation({{"id", "auto-1"}, {"name", "Morning"}, {"trigger", {{"type", "time"}, {"time", "07:00"}}},
                    {"action", action("on")}});
    testing::internal::CaptureStdout();
    for (int tick = 0; tick < 3; ++tick) run_schedule_tick(state, moment_at(7, 0));
    EXPECT_EQ(recorder.actions().size(), 1u);
    run_schedule_tick(state, moment_at(7, 1));
    EXPECT_EQ(recorder.actions().size(), 1u);
    run_schedule_tick(state, moment_at(7, 0, 1, {2026, 6, 22}, 173));  // the next day
    EXPECT_EQ(recorder.actions().size(), 2u);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "[automation] \"Morning\" fired\n[automation] \"Morning\" fired\n");
}

// The minute counts as used before the conditions are judged. Three ticks therefore print one skip
// line; if the stamp were taken only on success, the line would appear three times, and a
// condition turning true later in the minute could still fire.
TEST_F(ScheduleTest, StampIsTakenEvenWhenConditionsFail) {
    add_stopped_instance("thermostat", {{"mode", "off"}});
    add_automation({{"id", "auto-1"}, {"name", "Heat"}, {"trigger", {{"type", "time"}, {"time", "07:00"}}},
                    {"conditions", {{{"instanceId", "thermostat"}, {"stateId", "mode"}, {"op", "=="}, {"value", "on"}}}},
                    {"action", action("on")}});
    testing::internal::CaptureStdout();
    for (int tick = 0; tick < 3; ++tick) run_schedule_tick(state, moment_at(7, 0));
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "[automation] \"Heat\" skipped (condition not met)\n");
    EXPECT_TRUE(recorder.actions().empty());
}

// The guard key is the id as text, held apart for automations and macros. A and B both lack an id
// and share one key, so A uses up the minute and B stays silent; C and M share the id "same" but
// sit in different lists, so both run.
TEST_F(ScheduleTest, GuardIsPerIdTextAndPerList) {
    Json trigger = {{"type", "time"}, {"time", "07:00"}};
    add_automation({{"name", "A"}, {"trigger", trigger}, {"action", action("a")}});  // no id: "undefined"
    add_automation({{"name", "B"}, {"trigger", trigger}, {"action", action("b")}});  // no id either
    add_automation({{"id", "same"}, {"name", "C"}, {"trigger", trigger}, {"action", action("c")}});
    add_macro({{"id", "same"}, {"name", "M"}, {"trigger", trigger}, {"steps", {{{"type", "action"}, {"instanceId", "lamp"}, {"actionId", "m"}}}}});
    testing::internal::CaptureStdout();
    run_schedule_tick(state, moment_at(7, 0));
    // Waits for all three actions before the list is read, because they need not all be recorded
    // by the time the tick returns.
    ASSERT_TRUE(recorder.wait_for(3));
    testing::internal::GetCapturedStdout();
    auto ids = recorder.action_ids();
    // The order in which the actions arrive is not part of what is tested.
    std::sort(ids.begin(), ids.end());
    EXPECT_EQ(ids, (std::vector<std::string>{"a", "c", "m"}));
}

TEST_F(ScheduleTest, LoopTicksAtOnceAndThenEveryPeriod) {
    add_automation({{"id", "auto-1"}, {"name", "Morning"}, {"trigger", {{"type", "time"}, {"time", "07:00"}}},
                    {"action", action("on")}});
    // 21 June 2026 07:00:10 UTC, then the same time a day later.
    std::atomic<std::int64_t> now_seconds{1782025210};
    std::atomic<int> clock_reads{0};  // one a tick: a tick has run to its end once the next one reads
    ScheduleClock clock = [&] {
        ++clock_reads;
        return std::chrono::system_clock::from_time_t(now_seconds.load());
    };
    // Waits for count + 1 further clock reads. The last of them shows that the tick before it has
    // ended, so count whole ticks have run since the call.
    auto ticks_run = [&](int count) {
        int from = clock_reads.load();
        return eventually([&] { return clock_reads.load() > from + count; });
    };
    testing::internal::CaptureStdout();
    // The loop runs on the runtime's threads while the test body goes on, which is why the time
    // and the read counter are atomic.
    asio::co_spawn(runtime.io(), schedule_loop_task(state, clock, std::chrono::milliseconds(5)), asio::detached);
    EXPECT_TRUE(recorder.wait_for(1));
    EXPECT_TRUE(ticks_run(12));  // a dozen more ticks in the same minute
    EXPECT_EQ(recorder.actions().size(), 1u);
    // One day in seconds: the clock again shows 07:00:10, but with a new date, so the guard lets
    // the automation fire a second time.
    now_seconds += 86400;
    EXPECT_TRUE(recorder.wait_for(2));
    EXPECT_TRUE(ticks_run(6));
    EXPECT_EQ(recorder.actions().size(), 2u);
    // The clock refers to local variables of this test, so the runtime is stopped while they still
    // exist.
    runtime.stop();
    testing::internal::GetCapturedStdout();
}

TEST(LocalMoment, FollowsTheMachineTimeZone) {
    auto instant = std::chrono::system_clock::from_time_t(1772407800);  // 2026-03-01 23:30 UTC, a Sunday
    {
        ScopedUtc zone("UTC0");
        LocalMoment m = local_moment_of(instant);
        EXPECT_EQ(m.stamp(), "2026-03-01T23:30");
        EXPECT_EQ(m.weekday, 0);
        EXPECT_EQ(m.day_of_year, 60);
    }
    {
        // The last Sunday of March has not come yet, so the offset is one hour. That is enough to
        // carry 23:30 over midnight and move the date, the weekday and the day of the year
        // together.
        ScopedUtc zone("CET-1CEST,M3.5.0,M10.5.0/3");
        LocalMoment m = local_moment_of(instant);
        EXPECT_EQ(m.stamp(), "2026-03-02T00:30");
        EXPECT_EQ(m.weekday, 1);
        EXPECT_EQ(m.day_of_year, 61);
        EXPECT_EQ(m.now_text(), "00:30");
    }
}

}  // namespace
}  // namespace vorn
