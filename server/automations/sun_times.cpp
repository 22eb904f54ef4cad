/*
 * Computes sunrise or sunset for a place and a day of the year in Universal Time, then turns that
 * hour into a local "HH:MM". The first step is pure arithmetic in degrees and hours; only the
 * second consults the machine's time zone.
 */
#include "server/automations/sun_times.hpp"

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <ctime>

namespace vorn {

namespace {

constexpr double ZENITH = 90.833;  // the sun's centre just below the horizon, refraction included
constexpr double DEG = M_PI / 180.0;

double sin_deg(double x) { return std::sin(x * DEG); }
double cos_deg(double x) { return std::cos(x * DEG); }
double tan_deg(double x) { return std::tan(x * DEG); }

// fmod keeps the sign of its dividend, so negative remainders are lifted: wrap(-1, 24) gives 23.
double wrap(double value, double range) {
    double r = std::fmod(value, range);
    return r < 0 ? r + range : r;
}

}  // namespace

std::optional<double> compute_sun_event_utc(double latitude, double longitude, int day_of_year, bool sunrise) {
    // The earth turns 15 degrees an hour. East is positive, so longitude 30 gives 2, and a sunrise
    // on day 80 starts from t = 80 + (6 - 2) / 24, about 80.17.
    double lng_hour = longitude / 15.0;
    double t = day_of_year + ((sunrise ? 6.0 : 18.0) - lng_hour) / 24.0;
    double mean_anomaly = 0.9856 * t - 3.289;
    double true_longitude =
        wrap(mean_anomaly + 1.916 * sin_deg(mean_anomaly) + 0.020 * sin_deg(2 * mean_anomaly) + 282.634, 360.0);
    // atan loses the quadrant, which the next step restores. A true longitude of 100 gives about
    // -79.1, wrapped to 280.9; adding 90 - 270 then yields 100.9.
    double right_ascension = wrap(std::atan(0.91764 * tan_deg(true_longitude)) / DEG, 360.0);
    // Right ascension in the same quadrant as the true longitude.
    right_ascension += std::floor(true_longitude / 90.0) * 90.0 - std::floor(right_ascension / 90.0) * 90.0;
    double sin_dec = 0.39782 * sin_deg(true_longitude);
    double cos_dec = std::cos(std::asin(sin_dec));
    double cos_h = (cos_deg(ZENITH) - sin_dec * sin_deg(latitude)) / (cos_dec * cos_deg(latitude));
    if (std::isnan(cos_h) || std::fabs(cos_h) > 1) return std::nullopt;  // polar day or polar night
    double hour_angle = std::acos(cos_h) / DEG;
    // acos only covers 0 to 180 degrees, the afternoon side; sunrise is its mirror image.
    if (sunrise) hour_angle = 360.0 - hour_angle;
    hour_angle /= 15.0;
    right_ascension /= 15.0;
    double local_mean_time = -0.06571 * t + (hour_angle + right_ascension) - 6.622;
    return wrap(local_mean_time - lng_hour, 24.0);
}

std::string format_sun_time_local(const LocalDate& date, double ut_hours) {
    double ms_value = ut_hours * 3'600'000.0;
    auto ms = std::isnan(ms_value) ? std::int64_t{0} : static_cast<std::int64_t>(ms_value);
    std::tm midnight{};
    midnight.tm_year = date.year - 1900;
    midnight.tm_mon = date.month - 1;
    midnight.tm_mday = date.day;
    // timegm reads the date as UTC, where mktime would apply the local zone. Only the time of day
    // is kept, so crossing into another date is harmless: 22.5 hours in a zone nine hours ahead
    // gives "07:30".
    std::time_t instant = ::timegm(&midnight) + static_cast<std::time_t>(ms / 1000);
    std::tm local{};
    ::localtime_r(&instant, &local);
    char text[8];
    std::snprintf(text, sizeof text, "%02d:%02d", local.tm_hour, local.tm_min);
    return text;
}

}  // namespace vorn
