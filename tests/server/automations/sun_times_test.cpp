/*
 * Checks the computation of sunrise and sunset in UTC hours and their conversion to local clock
 * text. The computed hours are held against fixed figures for one place and against a second,
 * independent calculation for places around the world, including a leap year. The conversion is
 * tested on its own with given hours, under time zones set through the TZ variable for the length
 * of a scope.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <ctime>
#include <string>

#include "server/automations/sun_times.hpp"

namespace vorn {
namespace {

// The machine's time zone for one test, given as a POSIX rule so no zone database is needed.
class ScopedTimeZone {
public:
    // The old value is copied into a string before setenv runs, because the pointer from getenv
    // may not stay valid once the environment changes.
    explicit ScopedTimeZone(const char* rule) {
        if (const char* old = std::getenv("TZ")) previous_ = old;
        ::setenv("TZ", rule, 1);
        ::tzset();
    }
    // Puts the earlier zone back, or removes TZ if there was none, so tests run later in the same
    // process see the environment they started with.
    ~ScopedTimeZone() {
        if (previous_) ::setenv("TZ", previous_->c_str(), 1);
        else ::unsetenv("TZ");
        ::tzset();
    }

private:
    // Empty when TZ was not set at all, which differs from being set to an empty text.
    std::optional<std::string> previous_;
};

constexpr const char* UTC_ZONE = "UTC0";
// POSIX rules count hours west of Greenwich as positive, so CET-1 is one hour ahead of UTC. Summer
// time runs from the last Sunday in March to the last Sunday in October.
constexpr const char* BERLIN_ZONE = "CET-1CEST,M3.5.0,M10.5.0/3";
constexpr const char* NEW_YORK_ZONE = "EST5EDT,M3.2.0,M11.1.0";

// Reference from the NOAA solar calculator's equations (equation of time and declination at local
// solar noon): a different method from the almanac's, agreeing to a minute or two.
struct NoaaTimes {
    double sunrise_ut = NAN, sunset_ut = NAN;  // hours, NaN when the sun neither rises nor sets
};

// Works from the calendar date to a Julian day, from there to the sun's position at local solar
// noon, and then to the half day arc on either side of noon. Being built on other steps than
// compute_sun_event_utc, it is unlikely to share a mistake with it.
NoaaTimes noaa_reference(double lat, double lng, int year, int month, int day) {
    auto rad = [](double d) { return d * M_PI / 180; };
    auto deg = [](double r) { return r * 180 / M_PI; };
    int y = year, m = month;
    // January and February count as months 13 and 14 of the year before, which puts the leap day
    // at the end of the counted year. 1 January 2026 becomes month 13 of 2025.
    if (m <= 2) y -= 1, m += 12;
    int a = y / 100, b = 2 - a + a / 4;
    // Julian day at midnight UT. For 21 June 2026, b is -13 and the sum is 2462515 + 214 + 21 - 13
    // - 1524.5 = 2461212.5.
    double jd = std::floor(365.25 * (y + 4716)) + std::floor(30.6001 * (m + 1)) + day + b - 1524.5;
    // Half a day moves midnight to noon, and the longitude term moves it on to noon at the place
    // itself, in days. The result is in centuries of 36525 days.
    double jc = (jd + 0.5 - lng / 360 - 2451545) / 36525;
    double l0 = std::fmod(280.46646 + jc * (36000.76983 + jc * 0.0003032), 360);
    double anomaly = 357.52911 + jc * (35999.05029 - 0.0001537 * jc);
    double ecc = 0.016708634 - jc * (0.000042037 + 0.0000001267 * jc);
    double centre = std::sin(rad(anomaly)) * (1.914602 - jc * (0.004817 + 0.000014 * jc)) +
                    std::sin(rad(2 * anomaly)) * (0.019993 - 0.000101 * jc) + std::sin(rad(3 * anomaly)) * 0.000289;
    double apparent = l0 + centre - 0.00569 - 0.00478 * std::sin(rad(125.04 - 1934.136 * jc));
    double obliquity = 23 + (26 + (21.448 - jc * (46.815 + jc * (0.00059 - jc * 0.001813))) / 60) / 60 +
                       0.00256 * std::cos(rad(125.04 - 1934.136 * jc));
    double declination = deg(std::asin(std::sin(rad(obliquity)) * std::sin(rad(apparent))));
    double vy = std::pow(std::tan(rad(obliquity / 2)), 2);
    double eq_time = 4 * deg(vy * std::sin(2 * rad(l0)) - 2 * ecc * std::sin(rad(anomaly)) +
                             4 * ecc * vy * std::sin(rad(anomaly)) * std::cos(2 * rad(l0)) -
                             0.5 * vy * vy * std::sin(4 * rad(l0)) - 1.25 * ecc * ecc * std::sin(2 * rad(anomaly)));
    double cos_ha = std::cos(rad(90.833)) / (std::cos(rad(lat)) * std::cos(rad(declination))) -
                    std::tan(rad(lat)) * std::tan(rad(declination));
    NoaaTimes out;
    // A cosine outside -1 to 1 has no angle: the sun stays above or below the horizon all day, and
    // both fields keep their NaN.
    if (std::fabs(cos_ha) > 1) return out;
    double ha = deg(std::acos(cos_ha));
    double noon = 720 - 4 * lng - eq_time;  // minutes after midnight UT
    // Adding 48 hours keeps the value positive, since fmod keeps the sign of its first argument.
    // An event at -5.2 hours becomes 42.8 and then 18.8.
    out.sunrise_ut = std::fmod((noon - 4 * ha) / 60 + 48, 24);
    out.sunset_ut = std::fmod((noon + 4 * ha) / 60 + 48, 24);
    return out;
}

// Distance on a 24-hour circle, for two values from 0 to 24: 23.9 and 0.1 differ by 23.8 directly
// but are 0.2 hours apart.
double hours_apart(double a, double b) {
    double d = std::fabs(a - b);
    return std::min(d, 24 - d);
}

// Goes through timegm and gmtime_r, which work in UTC, so the result does not depend on TZ.
// tm_yday starts at 0, hence the added 1; 31 December 2028 gives 366.
int day_of_year(int year, int month, int day) {
    std::tm t{};
    t.tm_year = year - 1900, t.tm_mon = month - 1, t.tm_mday = day;
    std::time_t s = ::timegm(&t);
    std::tm back{};
    ::gmtime_r(&s, &back);
    return back.tm_yday + 1;
}

// The tolerance of 0.0005 hours is under two seconds. 2.7156 hours is 2 hours and 42.9 minutes,
// the 02:42 used in the local time cases below.
TEST(SunTimes, AlmanacFiguresForBerlinAtMidsummer) {
    // 21 June 2026 is day 172.
    auto rise = compute_sun_event_utc(52.52, 13.405, 172, true);
    auto set = compute_sun_event_utc(52.52, 13.405, 172, false);
    ASSERT_TRUE(rise && set);
    EXPECT_NEAR(*rise, 2.7156, 0.0005);
    EXPECT_NEAR(*set, 19.5528, 0.0005);
}

TEST(SunTimes, AgreesWithTheNoaaEquations) {
    struct Place { const char* name; double lat, lng; int year, month, day; };
    const Place places[] = {
        {"Berlin midsummer", 52.52, 13.405, 2026, 6, 21},
        {"Berlin midwinter", 52.52, 13.405, 2026, 12, 21},
        {"New York in March", 40.7128, -74.006, 2026, 3, 1},
        {"Sydney at new year", -33.8688, 151.2093, 2026, 1, 1},
        {"Quito at the equinox", -0.18, -78.47, 2026, 9, 23},
        {"Tromso in April", 69.65, 18.96, 2026, 4, 10},
        {"Honolulu in a leap year", 21.31, -157.86, 2028, 12, 31},
    };
    for (auto& p : places) {
        int n = day_of_year(p.year, p.month, p.day);
        NoaaTimes reference = noaa_reference(p.lat, p.lng, p.year, p.month, p.day);
        auto rise = compute_sun_event_utc(p.lat, p.lng, n, true);
        auto set = compute_sun_event_utc(p.lat, p.lng, n, false);
        // Stops the test before an empty result is dereferenced in the comparisons below.
        ASSERT_TRUE(rise && set) << p.name;
        // Three minutes are allowed, because the two methods differ by a minute or two. The
        // circular distance keeps events on either side of midnight UT from looking a day apart.
        EXPECT_LT(hours_apart(*rise, reference.sunrise_ut), 3.0 / 60) << p.name << " sunrise";
        EXPECT_LT(hours_apart(*set, reference.sunset_ut), 3.0 / 60) << p.name << " sunset";
        EXPECT_GE(*rise, 0);
        EXPECT_LT(*set, 24);
    }
}

TEST(SunTimes, NoSunriseOrSunsetNearThePoles) {
    struct Case { double lat, lng; int day; };
    const Case cases[] = {
        {78, 15, 172},    // polar day
        {-78, 15, 172},   // polar night
        {89.9, 0, 355},   // polar night in the north
        {90, 0, 172},     // the pole itself
    };
    for (auto& c : cases) {
        EXPECT_FALSE(compute_sun_event_utc(c.lat, c.lng, c.day, true)) << c.lat;
        EXPECT_FALSE(compute_sun_event_utc(c.lat, c.lng, c.day, false)) << c.lat;
    }
    // NaN is the one floating-point value that differs from itself, so this holds exactly when the
    // reference finds no sunrise either.
    EXPECT_TRUE(noaa_reference(78, 15, 2026, 6, 21).sunrise_ut != noaa_reference(78, 15, 2026, 6, 21).sunrise_ut)
        << "the reference agrees: no sunrise";
}

// The date chooses the offset and the hour gives the instant. In Berlin 7.2 is 07:12 UTC and
// becomes 08:12 in December, while 23.5 in June becomes 25:30 and is shown as 01:30 without any
// sign of the new day.
TEST(SunTimes, LocalTimeOfDayUnderTwoTimeZones) {
    LocalDate midsummer{2026, 6, 21};
    LocalDate midwinter{2026, 12, 21};
    struct Case { const char* zone; LocalDate date; double ut; const char* text; };
    const Case cases[] = {
        {UTC_ZONE, midsummer, 2.7156, "02:42"},
        {UTC_ZONE, midsummer, 19.5528, "19:33"},
        {BERLIN_ZONE, midsummer, 2.7156, "04:42"},   // two hours ahead in summer
        {BERLIN_ZONE, midsummer, 19.5528, "21:33"},
        {BERLIN_ZONE, midwinter, 7.2, "08:12"},      // one hour ahead in winter
        {BERLIN_ZONE, midsummer, 23.5, "01:30"},     // past local midnight: the time of day only
        {NEW_YORK_ZONE, midsummer, 9.42, "05:25"},   // four hours behind in summer
        {UTC_ZONE, midsummer, 6.99999, "06:59"},     // seconds dropped, not rounded
    };
    for (auto& c : cases) {
        // Lives for one pass of the loop, so the conversion below runs under this case's zone and
        // the earlier one is back before the next case.
        ScopedTimeZone zone(c.zone);
        EXPECT_EQ(format_sun_time_local(c.date, c.ut), c.text) << c.zone << " " << c.ut;
    }
}

TEST(SunTimes, DaylightSavingInForceAtTheInstantCounts) {
    // 29 March 2026: Berlin moves to summer time at 01:00 UTC.
    ScopedTimeZone zone(BERLIN_ZONE);
    LocalDate change{2026, 3, 29};
    // 00:30 UTC is still before the change and gets one hour; 04:45 UTC comes after it and gets
    // two. One offset for the whole date would get one of them wrong.
    EXPECT_EQ(format_sun_time_local(change, 0.5), "01:30");
    EXPECT_EQ(format_sun_time_local(change, 4.75), "06:45");
}

}  // namespace
}  // namespace vorn
