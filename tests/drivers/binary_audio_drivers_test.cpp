// Binary audio control drivers against a fake device on loopback: the exact frames each action
// writes (eISCP, RNET, HiQnet), and received frames turned into states, split, joined or broken.
#include <gtest/gtest.h>

#include "tests/drivers/support/conversation.hpp"

namespace vorn::drivers_test {
namespace {

// One step of a conversation: the driver is told to do something, then the device speaks.
struct Step {
    std::string action;  // empty: no action
    Json params = Json::object();
    std::string expect_sent;                // exact bytes the action writes ("" with an action: nothing)
    std::vector<std::string> device_sends;  // blocks the device writes, in order
    std::vector<ExpectedState> states;      // states expected afterwards
    std::string log;                        // a log line expected to contain this
};

struct Row {
    std::string name;
    std::string driver;
    Json settings = Json::object();
    std::vector<Step> steps;
    std::vector<ExpectedState> never = {};  // state values that must never have been set
};

void PrintTo(const Row& row, std::ostream* os) { *os << row.name; }

// A step as the harness plays it: the action's bytes are checked before the device speaks.
Turn turn_of(const Step& step) {
    Turn turn{.action = step.action, .params = step.params, .device_sends = step.device_sends, .states = step.states,
              .log = step.log};
    if (!step.action.empty()) turn.sent_for_action = step.expect_sent;
    return turn;
}

class BinaryAudioDrivers : public ::testing::TestWithParam<Row> {};

TEST_P(BinaryAudioDrivers, Converse) {
    const Row& row = GetParam();
    TcpDevice device;
    RunningDriver driver(row.driver, tcp_config(device.port(), row.settings));
    ASSERT_NO_FATAL_FAILURE(take_connection(device, driver));
    ASSERT_NO_FATAL_FAILURE(converse(device, driver, turns_of(row.steps, turn_of)));
    for (auto& never : row.never)
        for (auto& s : driver.events.of<DriverStateEvent>())
            EXPECT_FALSE(s.id == never.id && s.instance_key == never.key && s.value == never.value)
                << never.id << "#" << never.key.value_or("") << " was set to " << s.value.dump();
    for (auto& e : driver.events.of<DriverErrorEvent>()) ADD_FAILURE() << e.where << ": " << e.message;
}

// eISCP: "ISCP", header size 16, data size, version 1 and three zero bytes, then "!1" command CR.
const std::string kIscpHeader8 = hex("49534350 00000010 00000008 01000000");
const std::string kIscpHeader10 = hex("49534350 00000010 0000000A 01000000");

// HiQnet header to the default destination 0001 / 00 / 010000; the message id and sequence vary.
std::string hiqnet_out(const std::string& length, const std::string& message_id, const std::string& sequence) {
    return hex("02 19" + length + "FFFE 00000000  0001 00 010000" + message_id + "0000 05" + sequence);
}
// A device's reply: source 0001/00/010000, destination the driver's FFFE00000000.
std::string hiqnet_in(const std::string& length, const std::string& message_id) {
    return hex("02 19" + length + "0001 00 010000  FFFE 00000000" + message_id + "0000 05 0001");
}
// Parameter 5 = -2 (32-bit), parameter 7 = -100 (16-bit).
const std::string kCrownTwoParams = hiqnet_in("00000027", "0103") + hex("0002  0005 04 FFFFFFFE  0007 01 FF9C");
// Parameter 9 = 300 (32-bit) in a multi-parameter set.
const std::string kCrownSet9 = hiqnet_in("00000022", "0100") + hex("0001  0009 04 0000012C");

INSTANTIATE_TEST_SUITE_P(
    Catalogue, BinaryAudioDrivers,
    ::testing::Values(
        Row{"onkyo_commands",
            "onkyo-pioneer",
            {},
            {Step{"powerOn", {}, kIscpHeader8 + "!1PWR01\r"},
             Step{"powerOff", {}, kIscpHeader8 + "!1PWR00\r"},
             Step{"setVolume", {{"level", 26}}, kIscpHeader8 + "!1MVL1A\r"},
             Step{"setVolume", {{"level", 150}}, kIscpHeader8 + "!1MVL64\r"},
             Step{"setVolume", {{"level", 12.6}}, kIscpHeader8 + "!1MVL0D\r"},
             Step{"volumeDown", {}, kIscpHeader10 + "!1MVLDOWN\r"},
             Step{"setInput", {{"code", "23"}}, kIscpHeader8 + "!1SLI23\r"}}},
        Row{"onkyo_replies_split_and_joined",
            "onkyo-pioneer",
            {},
            {Step{"", {}, "", {kIscpHeader8 + "!1MVL1A\r"}, {{"volume", std::nullopt, 26}}},
             // The header itself split, and a reply ended the receiver's way (EOF CR LF).
             Step{"", {}, "", {kIscpHeader10.substr(0, 6), kIscpHeader10.substr(6) + "!1MV", "L2F\x1a\r\n"},
                  {{"volume", std::nullopt, 47}}},
             Step{"", {}, "", {kIscpHeader8 + "!1PWR01\r" + kIscpHeader8 + "!1SLI23\r"},
                  {{"power", std::nullopt, true}, {"input", std::nullopt, "23"}}},
             Step{"", {}, "", {kIscpHeader8 + "!1PWR00\r"}, {{"power", std::nullopt, false}}}}},
        // A header claiming no size at all must not stall the reader on the packet behind it.
        Row{"onkyo_broken_header_skipped",
            "onkyo-pioneer",
            {},
            {Step{"", {}, "", {hex("49534350 00000000 00000000 01000000") + kIscpHeader8 + "!1MVL10\r"},
                  {{"volume", std::nullopt, 16}}}}},
        Row{"russound_packets",
            "russound-rnet",
            {},
            {Step{"sendRawPacket", {{"hexBody", "7F 80"}}, hex("F0 7F F1 7F 7F F7")},
             Step{"sendRawPacket",
                  {{"hexBody", "00 00 7F 00 00 70 05 02 02 00 00 F1 23 00 01 00 00 00 01"}},
                  hex("F0 00 00 7F 00 00 70 05 02 02 00 00 F1 0E 23 00 01 00 00 00 01 0E F7")},
             Step{"sendRawPacket", {{"hexBody", "zz 7f\t0x10 100\n5"}}, hex("F0 7F 05 04 F7")},
             Step{"sendRawPacket", {{"hexBody", "hello"}}, "", {}, {}, "sendRawPacket: no valid hex bytes provided"},
             Step{"sendRawPacket", {{"hexBody", "01"}}, hex("F0 01 01 F7")}}},
        Row{"crown_set_and_get",
            "crown-hiqnet",
            {},
            {Step{"setParameter", {{"paramId", 5}, {"value", -2}},
                  hiqnet_out("00000022", "0100", "0001") + hex("0001 0005 04 FFFFFFFE")},
             Step{"getParameter", {{"paramId", 0x1234}}, hiqnet_out("0000001D", "0103", "0002") + hex("0001 1234")},
             Step{"setParameter", {{"paramId", 5}, {"value", 70000}},
                  hiqnet_out("00000022", "0100", "0003") + hex("0001 0005 04 00011170")}}},
        Row{"crown_destination_settings",
            "crown-hiqnet",
            {{"destDevice", "2A"}, {"destVd", "3"}, {"destObject", "12345678"}},
            {Step{"getParameter", {{"paramId", 1}},
                  hex("02 19 0000001D FFFE 00000000  002A 03 000000  0103 0000 05 0001  0001 0001")}}},
        Row{"crown_replies_split_and_joined",
            "crown-hiqnet",
            {},
            {Step{"", {}, "", {kCrownTwoParams.substr(0, 4), kCrownTwoParams.substr(4, 20), kCrownTwoParams.substr(24)},
                  {{"parameter.value", "5", -2}, {"parameter.value", "7", -100}}},
             // Another message id is not a parameter report; the set behind it in the same block is.
             Step{"", {}, "", {hiqnet_in("00000022", "0002") + hex("0001 0008 04 00000001") + kCrownSet9},
                  {{"parameter.value", "9", 300}}}},
            {{"parameter.value", "8", 1}}},
        // A length below the header size stops parsing of what is buffered; later messages are read.
        Row{"crown_short_length_stops_parsing",
            "crown-hiqnet",
            {},
            {Step{"", {}, "", {hex("02 19 00000010 0000") + kCrownSet9}, {}, "HiQnet stream out of step"},
             Step{"", {}, "", {kCrownTwoParams}, {{"parameter.value", "5", -2}}}},
            {{"parameter.value", "9", 300}}}));

}  // namespace
}  // namespace vorn::drivers_test
