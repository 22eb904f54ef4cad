// Every setting that tells a driver how often to poll has a floor: a period of a millisecond, or 0
// where the driver takes 0 as a number, must not make it poll the device in a loop.
#include <gtest/gtest.h>

#include <algorithm>
#include <regex>
#include <set>
#include <thread>
#include <utility>

#include "tests/drivers/support/driver_harness.hpp"

namespace vorn::drivers_test {
namespace {

struct PeriodRow {
    std::string driver;
    std::string key;  // the period setting
    Json tiny;        // a value the driver once took as a period of a few milliseconds
    std::chrono::milliseconds floor;
    Json settings = Json::object();  // what the driver needs besides, to start polling at all
};

void PrintTo(const PeriodRow& row, std::ostream* os) { *os << row.driver; }

const std::vector<PeriodRow> kPeriodRows = {
    {"eisy", "pollIntervalMs", 0, 1s},
    {"generic-dimmer", "pollIntervalMs", 1, 1s},
    {"govee", "pollIntervalMs", 1, 1s, {{"apiKey", "k"}}},
    {"http-relay", "pollIntervalMs", 1, 1s},
    {"lifx", "pollIntervalMs", 1, 1s, {{"apiToken", "t"}}},
    {"openweathermap", "pollIntervalMs", 1, 1s},
    {"philips-hue", "pollIntervalMs", 1, 1s, {{"username", "u"}}},
    {"presence", "intervalSeconds", 0.001, 5s},
    {"roku", "pollIntervalMs", 1, 1s},
    {"shelly", "pollIntervalMs", 1, 1s},
    {"sonos", "pollIntervalMs", 1, 1s},
    {"speedtest", "intervalMinutes", 0.0001, 60s},
    {"zone-hub", "pollIntervalMs", 1, 1s},
};

bool names_a_period(const std::string& key) {
    static const std::regex period("interval|period", std::regex::icase);
    return std::regex_search(key, period);
}

// Every period setting in the catalogue, declared in a manifest or only read by a driver.
TEST(PollPeriods, EveryPeriodSettingOfTheCatalogueHasARow) {
    std::set<std::pair<std::string, std::string>> found, listed;
    static const std::regex read_setting(R"re(settings\s*(?:\.\s*(\w+)|\[\s*"(\w+)"\s*\]))re");
    for (auto& id : driver_ids()) {
        for (auto& field : manifest_of(id)["settings"])
            if (names_a_period(field.value("key", ""))) found.insert({id, field["key"]});
        std::string source = read_text(drivers_dir() / id / "driver.js");
        for (std::sregex_iterator it(source.begin(), source.end(), read_setting), end; it != end; ++it) {
            std::string key = (*it)[1].matched ? (*it)[1].str() : (*it)[2].str();
            if (names_a_period(key)) found.insert({id, key});
        }
    }
    for (auto& row : kPeriodRows) listed.insert({row.driver, row.key});
    EXPECT_EQ(found, listed);
}

class PollPeriodFloor : public ::testing::TestWithParam<PeriodRow> {};

// The driver's clock runs so that each floor lasts 100 ms. A timer never fires before its period,
// so however late the look comes, no more periods can have ended than the time since the start
// holds; a period of the tiny value fires dozens of times within that.
TEST_P(PollPeriodFloor, ATinyPeriodIsRaisedToTheFloor) {
    const PeriodRow& row = GetParam();
    const auto floor_now = 100ms;
    FastClock fast(double(row.floor.count()) / double(floor_now.count()));
    Json settings = row.settings;
    settings[row.key] = row.tiny;
    Json config{{"connection", {{"transport", "http"}, {"host", "127.0.0.1"}, {"port", test::closed_tcp_port()}}},
                {"settings", settings}};
    auto began = std::chrono::steady_clock::now();
    RunningDriver driver(row.driver, config);
    std::this_thread::sleep_for(floor_now / 2);
    auto fired = driver.activity().timers_fired;
    auto looked = std::chrono::steady_clock::now();
    EXPECT_LE(fired, std::uint64_t((looked - began) / floor_now)) << "timer callbacks in " << (looked - began) / 1ms << " ms";
    // The poll does come round, once per floor.
    EXPECT_TRUE(driver.wait_activity([](const DriverActivity& a) { return a.timers_fired >= 1; }));
}

INSTANTIATE_TEST_SUITE_P(Catalogue, PollPeriodFloor, ::testing::ValuesIn(kPeriodRows), [](const auto& info) {
    std::string name = info.param.driver;
    std::replace(name.begin(), name.end(), '-', '_');
    return name;
});

}  // namespace
}  // namespace vorn::drivers_test
