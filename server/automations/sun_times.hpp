// Sunrise and sunset by the U.S. Naval Observatory's Almanac for Computers algorithm (zenith
// 90.833 degrees), shown as local times of day in the machine's time zone.
#pragma once

#include <optional>
#include <string>

namespace vorn {

// A calendar date of the local time zone.
struct LocalDate {
    int year = 1970;
    int month = 1;  // 1-12
    int day = 1;    // 1-31
};

// The event's time in hours of Universal Time (0 to below 24); none when the sun stays below or
// above the horizon all day. `day_of_year` is 1-366 of the local date.
std::optional<double> compute_sun_event_utc(double latitude, double longitude, int day_of_year, bool sunrise);

// "HH:MM" of the local time at `ut_hours` after midnight UTC of the local date's calendar day.
std::string format_sun_time_local(const LocalDate& date, double ut_hours);

}  // namespace vorn
