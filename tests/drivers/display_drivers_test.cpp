// Display and projector drivers against a fake device on loopback: logins from the greeting,
// the exact bytes of each action, replies turned into states, split and joined frames, error
// replies, and the projector poll.
#include <gtest/gtest.h>

#include "tests/drivers/support/conversation.hpp"

// Rows name only the fields of a step they use; the rest keep their defaults.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace vorn::drivers_test {
namespace {

// One step of a conversation, in this order: an action, blocks the device writes, the bytes the
// driver must have written since the previous check, a state, a log line.
struct Step {
    std::string action;  // empty: no action
    Json params = Json::object();
    std::vector<std::string> device_sends;
    std::optional<std::string> expect_sent;  // exact; checked and cleared when given
    std::string state;
    Json value = nullptr;
    std::vector<Json> history;  // when given: every value `state` took so far, in order
    std::string log;            // part of a log line expected by now
};

struct Row {
    std::string name;
    std::string driver;
    Json settings = Json::object();
    std::vector<Step> steps;
    std::string secret;  // must never reach a log line, a state or an event
};

void PrintTo(const Row& row, std::ostream* os) { *os << row.name; }

std::vector<Json> state_history(const EventLog& events, const std::string& id) {
    std::vector<Json> values;
    for (auto& s : events.of<DriverStateEvent>())
        if (s.id == id && !s.instance_key) values.push_back(s.value);
    return values;
}

// A step as the harness plays it: the bytes are checked once the driver handled what the device
// said, and a quiet step may find its state reported earlier.
Turn turn_of(const Step& step, EventLog& events) {
    Turn turn{.action = step.action, .params = step.params, .device_sends = step.device_sends, .sent = step.expect_sent,
              .log = step.log};
    if (!step.state.empty()) turn.states.push_back({step.state, std::nullopt, step.value});
    look_back_when_quiet(turn);
    if (!step.state.empty() && !step.history.empty()) {
        turn.also = [&events, &step] { EXPECT_EQ(state_history(events, step.state), step.history); };
    }
    return turn;
}

class DisplayDrivers : public ::testing::TestWithParam<Row> {};

TEST_P(DisplayDrivers, Converse) {
    const Row& row = GetParam();
    TcpDevice device;
    RunningDriver driver(row.driver, tcp_config(device.port(), row.settings));
    ASSERT_NO_FATAL_FAILURE(take_connection(device, driver));
    auto turns = turns_of(row.steps, [&](const Step& step) { return turn_of(step, driver.events); });
    ASSERT_NO_FATAL_FAILURE(converse(device, driver, turns));
    expect_never_shown(driver.events, row.secret);
    for (auto& e : driver.events.of<DriverErrorEvent>()) ADD_FAILURE() << e.where << ": " << e.message;
}

const std::string kRefresh = "%1POWR ?\r%1INPT ?\r%1ERST ?\r%1LAMP ?\r";

INSTANTIATE_TEST_SUITE_P(
    Catalogue, DisplayDrivers,
    ::testing::Values(
        // LG Set-ID: "<two letters> <set id in hex> <data>\r"; acknowledgements end in "x"
        Row{"lg_set_id_5_power_and_replies", "lg-display", {{"setId", 5}},
            {Step{.action = "powerOn", .device_sends = {"a 05 OK01x"}, .expect_sent = "ka 05 01\r",
                  .state = "power", .value = true},
             Step{.action = "powerOff", .device_sends = {"a 05 OK00x"}, .expect_sent = "ka 05 00\r",
                  .state = "power", .value = false}}},
        Row{"lg_set_id_written_in_hex", "lg-display", {{"setId", 10}},
            {Step{.action = "powerOn", .device_sends = {"a 0a OK01x"}, .expect_sent = "ka 0a 01\r",
                  .state = "power", .value = true},
             Step{.action = "setInputRaw", .params = {{"hexCode", "90"}}, .expect_sent = "xb 0a 90\r"}}},
        Row{"lg_set_id_1000_is_3e8", "lg-display", {{"setId", 1000}},
            {Step{.action = "powerOn", .device_sends = {"a 3e8 OK01x"}, .expect_sent = "ka 3e8 01\r",
                  .state = "power", .value = true}}},
        Row{"lg_set_id_clamped", "lg-display", {{"setId", 4000}}, {Step{.action = "powerOn", .expect_sent = "ka 3e8 01\r"}}},
        Row{"lg_set_id_absent_is_1", "lg-display", {}, {Step{.action = "powerOff", .expect_sent = "ka 01 00\r"}}},
        Row{"lg_replies_split_joined_and_refused", "lg-display", {},
            {Step{.device_sends = {"a 01 OK", "01x"}, .state = "power", .value = true},
             // a refusal and another command's acknowledgement leave the power alone; CR LF between
             // acknowledgements is skipped
             Step{.device_sends = {"a 01 NG00x\r\nb 01 OK00x\r\na 01 OK01x"}, .state = "power", .value = true,
                  .history = {true, true}},
             // a reply whose set id is not hex is not a reply
             Step{.device_sends = {"a 0g OK00xa 0A OK00x"}, .state = "power", .value = false,
                  .history = {true, true, false}}}},
        Row{"lg_input_code_must_be_hex", "lg-display", {},
            {Step{.action = "setInputRaw", .params = {{"hexCode", "9z"}}, .log = "hex input code"},
             Step{.action = "powerOn", .expect_sent = "ka 01 01\r"}}},

        // NEC External Control: SOH header STX message ETX check CR
        Row{"nec_monitor_a_power_on", "nec-display", {},
            {Step{.action = "powerOn",
                  .expect_sent = hex("01 30 41 30 41 30 43 02 43 32 30 33 44 36 30 30 30 31 03 73 0D")}}},
        Row{"nec_monitor_b_header_and_check", "nec-display", {{"monitorId", "B"}},
            {Step{.action = "powerOn",
                  .expect_sent = hex("01 30 42 30 41 30 43 02 43 32 30 33 44 36 30 30 30 31 03 70 0D")},
             Step{.action = "powerOff",
                  .expect_sent = hex("01 30 42 30 41 30 43 02 43 32 30 33 44 36 30 30 30 34 03 75 0D")}}},
        Row{"nec_power_replies_split_joined_and_short", "nec-display", {},
            {Step{.device_sends = {hex("FF 05 01 30 30 41 42 30 43 02 43 32 30 33 44 36"),
                                   hex("30 30 30 31 03 70 0D")},
                  .state = "power", .value = true},
             // off; a status too short to read; on again with the display's "00" result code in front
             Step{.device_sends = {hex("01 30 30 41 42 30 43 02 43 32 30 33 44 36 30 30 30 34 03 75 0D") +
                                   hex("01 30 30 41 42 30 38 02 43 32 30 33 44 36 03 0A 0D") +
                                   hex("01 30 30 41 42 30 45 02 30 30 43 32 30 33 44 36 30 30 30 31 03 76 0D")},
                  .state = "power", .value = true, .history = {true, false, true}}}},

        // Panasonic NTCONTROL: MD5 of user:password:random in front of every command. The display
        // says nothing after its greeting, so each greeting is followed by a line the driver logs:
        // once it shows, the greeting was read and an action may follow.
        Row{"panasonic_factory_login", "panasonic-display", {},
            {Step{.device_sends = {"NTCONTROL 1 0a1b2c3d\r", "greeting read\r"}, .log = "greeting read"},
             Step{.action = "powerOn", .expect_sent = "19bf787e073ec4e8a056e164eec3a6be00PON\r"},
             Step{.action = "sendRaw", .params = {{"command", "IMS:HM1"}}, .device_sends = {"00PON\r"},
                  .expect_sent = "19bf787e073ec4e8a056e164eec3a6be00IMS:HM1\r", .log = "[panasonic-display] 00PON"}},
            "velotrask"},
        Row{"panasonic_configured_login", "panasonic-display", {{"username", "admin1"}, {"password", "s3cret"}},
            {Step{.device_sends = {"NTCONTROL 1 1234ABCD\r", "greeting read\r"}, .log = "greeting read"},
             Step{.action = "powerOff", .device_sends = {"ERRA\r"}, .expect_sent = "b35a69e89ab326466d16dcd27a7582d200POF\r",
                  .log = "[panasonic-display] ERRA"}},
            "s3cret"},
        Row{"panasonic_waits_for_greeting_without_security", "panasonic-display", {},
            {Step{.action = "powerOn", .log = "not greeted yet"},
             Step{.device_sends = {"NTCONT", "ROL 0\r", "greeting read\r"}, .log = "greeting read"},
             Step{.action = "powerOn", .expect_sent = "00PON\r"}},
            "velotrask"},

        // PJLink: digest of random + password before the first command only; "%1CMD=value" replies
        Row{"pjlink_digest_only_before_first_refresh", "pjlink", {{"password", "JBMIAProjectorLink"}},
            {Step{.device_sends = {"PJLINK 1 498e4a67\r"}, .expect_sent = "5d8409bc1c3fa39749434aa3a5c38682" + kRefresh},
             Step{.action = "powerOn", .expect_sent = "%1POWR 1\r"}},
            "JBMIAProjectorLink"},
        Row{"pjlink_refresh_replies_become_states", "pjlink", {},
            {Step{.device_sends = {"PJLINK 0\r"}, .expect_sent = kRefresh},
             Step{.device_sends = {"%1POWR=1\r%1INPT=31\r%1ER", "ST=000020\r%1LAMP=1234 1\r"}, .state = "power", .value = true},
             Step{.state = "input", .value = "31"},
             Step{.state = "errorStatus", .value = "000020"},
             Step{.state = "lampHours", .value = "1234"},
             Step{.device_sends = {"%1POWR=3\r"}, .state = "power", .value = false},
             Step{.device_sends = {"%1POWR=2\r"}, .state = "power", .value = true}}},
        Row{"pjlink_actions_acknowledgements_and_errors", "pjlink", {},
            {Step{.device_sends = {"PJLINK 0\r"}, .expect_sent = kRefresh},
             Step{.action = "setInput", .params = {{"source", "3"}, {"number", 2}}, .expect_sent = "%1INPT 32\r"},
             Step{.action = "mute", .expect_sent = "%1AVMT 31\r"},
             Step{.action = "mute", .params = {{"target", "1"}, {"state", "0"}}, .expect_sent = "%1AVMT 10\r"},
             Step{.action = "powerOff", .device_sends = {"%1POWR=1\r"}, .expect_sent = "%1POWR 0\r", .state = "power", .value = true},
             // "OK" acknowledges a set command and an error reply is only logged: neither is a power state
             Step{.device_sends = {"%1POWR=OK\r%1POWR=ERR3\r%1INPT=ERR2\r%1POWR=0\r"}, .state = "power", .value = false,
                  .history = {true, false}, .log = "INPT error: ERR2"},
             Step{.log = "POWR error: ERR3"}}},
        Row{"pjlink_wrong_password_logged", "pjlink", {{"password", "Hunter2pj"}},
            {Step{.device_sends = {"PJLINK 1 498e4a67\r"}, .expect_sent = "fb4f37fa8624f4b71ee5480d8e893118" + kRefresh},
             Step{.device_sends = {"PJLINK ERRA\r"}, .log = "PJLink authorization failed - check the configured password"}},
            "Hunter2pj"},

        // Samsung MDC: AA command id length data checksum
        Row{"samsung_broadcast_power", "samsung-mdc", {},
            {Step{.action = "powerOn", .expect_sent = hex("AA 11 FE 01 01 11")},
             Step{.action = "powerOff", .expect_sent = hex("AA 11 FE 01 00 10")}}},
        Row{"samsung_display_id_and_input", "samsung-mdc", {{"displayId", 1}},
            {Step{.action = "powerOn", .expect_sent = hex("AA 11 01 01 01 14")},
             Step{.action = "setInputRaw", .params = {{"hexCode", "21"}}, .expect_sent = hex("AA 14 01 01 21 37")},
             Step{.action = "setInputRaw", .params = {{"hexCode", "0x23"}}, .expect_sent = hex("AA 14 01 01 23 39")},
             Step{.action = "setInputRaw", .params = {{"hexCode", "HDMI"}}, .log = "hex source code"},
             Step{.action = "powerOff", .expect_sent = hex("AA 11 01 01 00 13")}}},
        Row{"samsung_replies_after_noise_split_and_joined", "samsung-mdc", {},
            {Step{.device_sends = {hex("00 13 37 AA FF 01 03 41"), hex("11 01 56")}, .state = "power", .value = true},
             // a refusal and another command's acknowledgement leave the power alone
             Step{.device_sends = {hex("AA FF 01 03 4E 11 00 62") + hex("AA FF 01 03 41 12 00 56") +
                                   hex("AA FF 01 03 41 11 00 55")},
                  .state = "power", .value = false, .history = {true, false}}}},

        // Sony Simple IP Control: 24-byte packets ending in LF
        Row{"sony_power_and_input_packets", "sony-bravia", {},
            {Step{.action = "powerOn", .expect_sent = "*SCPOWR0000000000000001\n"},
             Step{.action = "powerOff", .expect_sent = "*SCPOWR0000000000000000\n"},
             Step{.action = "setInput", .params = {{"inputType", "1"}, {"port", 2}}, .expect_sent = "*SCINPT0000000100000002\n"},
             Step{.action = "setInput", .params = {{"inputType", "4"}}, .expect_sent = "*SCINPT0000000400000001\n"}}},
        Row{"sony_notifications_split_joined_and_short", "sony-bravia", {},
            {Step{.device_sends = {"*SNPOWR00000000", "00000001\n"}, .state = "power", .value = true},
             Step{.device_sends = {"*SNPOWR0001\n*SNINPT0000000100000001\n*SNPOWR0000000000000000\n"}, .state = "power",
                  .value = false, .history = {true, false}}}},
        // A control is answered with success or failure, not with the power state.
        Row{"sony_answers_confirm_controls", "sony-bravia", {},
            {Step{.action = "powerOn", .device_sends = {"*SAPOWR0000000000000000\n"}, .expect_sent = "*SCPOWR0000000000000001\n",
                  .state = "power", .value = true},
             Step{.action = "powerOff", .device_sends = {"*SAPOWRFFFFFFFFFFFFFFFF\n"}, .log = "refused"},
             Step{.device_sends = {"*SNPOWR0000000000000000\n"}, .state = "power", .value = false,
                  .history = {true, false}}}}));

// The poll starts only after the greeting, repeats every 30 s and stops with the connection.
TEST(DisplayDriversPJLink, RefreshRepeatsWhileConnected) {
    FastClock fast(1000);  // 30 s comes round every 30 ms
    TcpDevice device;
    RunningDriver driver("pjlink", tcp_config(device.port()));
    ASSERT_TRUE(device.accept());
    ASSERT_TRUE(driver.wait_connected());
    ASSERT_TRUE(driver.wait_timers_fired(driver.activity(), 5));  // five polls due, none greeted
    ASSERT_TRUE(driver.wait_settled(device));
    EXPECT_EQ(device.received(), "") << "polled before the greeting";
    device.send("PJLINK 0\r");
    ASSERT_TRUE(device.wait_contains(kRefresh));
    device.clear_received();
    ASSERT_TRUE(device.wait_contains(kRefresh + kRefresh)) << "got: " << device.received();
    device.drop();
    // The poll is the driver's only timer: gone with the connection, it can't poll a closed one.
    EXPECT_TRUE(driver.wait_activity([](const DriverActivity& a) { return a.live_timers == 0; }));
    for (auto& e : driver.events.of<DriverErrorEvent>()) ADD_FAILURE() << e.where << ": " << e.message;
}

// A new connection greets with a new random value: the driver signs its first command again.
TEST(DisplayDriversPJLink, SignsAgainAfterReconnect) {
    TcpDevice device;
    RunningDriver driver("pjlink", tcp_config(device.port(), {{"password", "JBMIAProjectorLink"}}));
    ASSERT_TRUE(device.accept());
    ASSERT_TRUE(driver.wait_connected());
    device.send("PJLINK 1 498e4a67\r");
    ASSERT_TRUE(device.wait_received("5d8409bc1c3fa39749434aa3a5c38682" + kRefresh)) << device.received();
    device.drop();
    ASSERT_TRUE(device.accept(10s));
    device.send("PJLINK 1 1a2b3c4d\r");
    EXPECT_TRUE(device.wait_received("3e301da3bbc0efdf115e641f525558b2" + kRefresh)) << device.received();
}

}  // namespace
}  // namespace vorn::drivers_test
