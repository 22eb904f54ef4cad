// Text command drivers over TCP against a fake device on loopback: the bytes each action writes,
// the lines a device sends and the states they become, split and joined frames.
#include <gtest/gtest.h>

#include "tests/drivers/support/driver_harness.hpp"

namespace vorn::drivers_test {
namespace {

// One step of a conversation: the driver is told to do something, or the device speaks.
struct Step {
    std::string action;           // empty: no action
    Json params = Json::object();
    std::string expect_sent;      // bytes the driver must have written for the action (after the start-up sends)
    std::vector<std::string> device_sends;  // blocks the device writes, in order
    std::string state;            // a state expected afterwards
    std::optional<std::string> key;
    Json value = nullptr;
};

struct Row {
    std::string name;
    std::string driver;
    Json settings = Json::object();
    std::string on_connect;  // what the driver writes when the connection opens
    std::vector<Step> steps;
};

void PrintTo(const Row& row, std::ostream* os) { *os << row.name; }

class TextCommandDrivers : public ::testing::TestWithParam<Row> {};

TEST_P(TextCommandDrivers, Converse) {
    const Row& row = GetParam();
    FakeDevice device;
    RunningDriver driver(row.driver, tcp_config(device.port(), row.settings));
    ASSERT_TRUE(device.accept());
    ASSERT_TRUE(device.wait_received(row.on_connect)) << "got: " << device.received();
    device.clear_received();
    for (auto& step : row.steps) {
        if (!step.action.empty()) {
            auto reply = driver.call(step.action, step.params);
            ASSERT_TRUE(reply.ok) << step.action << ": " << reply.error;
            ASSERT_TRUE(device.wait_received(step.expect_sent)) << step.action << " sent: " << device.received();
            device.clear_received();
        }
        for (auto& block : step.device_sends) {
            device.send(block);
            std::this_thread::sleep_for(5ms);  // separate reads, so split frames really arrive split
        }
        if (!step.state.empty()) {
            EXPECT_TRUE(driver.events.wait_state(step.state, step.key, step.value))
                << step.state << " is " << driver.events.last_state(step.state, step.key).value_or("absent").dump();
        }
    }
    for (auto& e : driver.events.all<DriverErrorEvent>()) ADD_FAILURE() << e.where << ": " << e.message;
}

const std::string kDenonQueries = "PW?\rMV?\rMU?\rSI?\r";

INSTANTIATE_TEST_SUITE_P(
    Catalogue, TextCommandDrivers,
    ::testing::Values(
        Row{"denon_power_and_queries", "denon-avr", {}, kDenonQueries,
            {Step{"turnOn", {}, "PWON\r", {"PWON\r"}, "power.on", std::nullopt, true},
             Step{"turnOff", {}, "PWSTANDBY\r", {"PWSTANDBY\r"}, "power.on", std::nullopt, false}}},
        Row{"denon_volume_scale", "denon-avr", {}, kDenonQueries,
            {Step{"setVolume", {{"value", 50}}, "MV49\r", {"MV49\r"}, "power.volume", std::nullopt, 50},
             Step{"setVolume", {{"value", 150}}, "MV98\r", {}, "", std::nullopt, nullptr},
             Step{"setVolume", {{"value", 1}}, "MV01\r", {"MVMAX 98\rMV805\r"}, "power.volume", std::nullopt, 821}}},
        Row{"denon_split_and_joined_lines", "denon-avr", {}, kDenonQueries,
            {Step{"", {}, "", {"MU", "ON\rSIC", "D\rPWON\r"}, "power.muted", std::nullopt, true},
             Step{"", {}, "", {}, "power.input", std::nullopt, "CD"},
             Step{"setInput", {{"input", "tv"}}, "SITV\r", {"MUOFF\r"}, "power.muted", std::nullopt, false}}},
        Row{"anthem_commands_per_zone", "anthem-avr", {}, "",
            {Step{"powerOn", {}, "Z1POW1;", {"Z1POW1;"}, "power", "1", true},
             Step{"setVolume", {{"zone", 2}, {"db", 0}}, "Z2VOL+0;", {}, "", std::nullopt, nullptr},
             Step{"setVolume", {{"db", -35}}, "Z1VOL-35;", {}, "", std::nullopt, nullptr},
             Step{"setInput", {{"zone", 2}, {"input", 3}}, "Z2INP3;", {}, "", std::nullopt, nullptr}}},
        Row{"anthem_replies_split_and_rejected", "anthem-avr", {}, "",
            {Step{"", {}, "", {"!RZ2VOL;Z2V", "OL-40;Z2INP", "4; Z2POW0 ;"}, "volume", "2", -40},
             Step{"", {}, "", {}, "input", "2", "4"},
             Step{"", {}, "", {}, "power", "2", false}}},
        Row{"extron_tie_and_mute", "extron-matrix", {}, "",
            {Step{"tie", {{"input", 3}, {"output", 2}}, "3*2!\r\n"},
             Step{"mute", {{"output", 4}}, "4*1B\r\n"},
             Step{"mute", {{"output", 4}, {"state", "0"}}, "4*0B\r\n"}}},
        Row{"wyrestorm_route_and_disconnect", "wyrestorm", {}, "",
            {Step{"route", {{"txAlias", "Source1"}, {"rxAlias", "Display1"}}, "matrix set Source1 Display1\r\n"},
             Step{"disconnect", {{"rxAlias", "Display1"}}, "matrix set NULL Display1\r\n"}}},
        Row{"avpro_route_and_scaler", "avpro-edge", {}, "",
            {Step{"route", {{"input", 2}, {"output", 0}}, "SET OUT0 VS IN2\r"},
             Step{"setScalerMode", {{"output", 3}, {"mode", "2"}}, "SET OUT3 VIDEO2\r"}}}));

}  // namespace
}  // namespace vorn::drivers_test
