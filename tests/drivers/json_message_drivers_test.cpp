// JSON message drivers over TCP against a fake device on loopback: what each driver writes at
// connect and for its actions, the messages a device sends and the states they become, split and
// joined frames, messages that do not parse, and secrets kept out of logs and events.
#include <gtest/gtest.h>

#include "tests/drivers/support/conversation.hpp"

namespace vorn::drivers_test {
namespace {

using namespace std::string_literals;

// One step of a conversation: the driver is told to do something, or the device speaks.
struct Step {
    std::string action{};                     // empty: no action
    Json params = Json::object();
    std::string expect_sent{};                // bytes the action writes, exactly
    std::vector<std::string> device_sends{};  // blocks the device writes, in order
    std::string state{};                      // a state expected afterwards
    std::optional<std::string> key{};
    Json value = nullptr;
    std::string log{};  // a log line expected afterwards (a message the driver could not read)
};

struct Row {
    std::string name;
    std::string driver;
    Json settings = Json::object();
    std::string on_connect;  // what the driver writes when the connection opens
    std::vector<Step> steps;
};

void PrintTo(const Row& row, std::ostream* os) { *os << row.name; }

// Setting values that must never show in a log line, an error, a state or an event.
const std::vector<std::string> kSecretKeys = {"password", "systemId"};

void expect_no_secrets(const Row& row, const EventLog& events) {
    for (auto& key : kSecretKeys) {
        if (!row.settings.contains(key)) continue;
        expect_never_shown(events, row.settings[key].get<std::string>());
    }
}

// A step as the harness plays it: the action's bytes are checked before the device speaks, and a
// quiet step may find its state reported earlier.
Turn turn_of(const Step& step) {
    Turn turn{.action = step.action, .params = step.params, .device_sends = step.device_sends, .log = step.log};
    if (!step.action.empty()) turn.sent_for_action = step.expect_sent;
    if (!step.state.empty()) turn.states.push_back({step.state, step.key, step.value});
    look_back_when_quiet(turn);
    return turn;
}

class JsonMessageDrivers : public ::testing::TestWithParam<Row> {};

TEST_P(JsonMessageDrivers, Converse) {
    const Row& row = GetParam();
    TcpDevice device;
    RunningDriver driver(row.driver, tcp_config(device.port(), row.settings));
    ASSERT_NO_FATAL_FAILURE(take_connection(device, driver, row.on_connect));
    ASSERT_NO_FATAL_FAILURE(converse(device, driver, turns_of(row.steps, turn_of), row.on_connect));
    std::size_t logs_expected = 0;
    for (auto& step : row.steps) logs_expected += !step.log.empty();
    // A message the driver could read must not have been logged as unreadable.
    std::size_t failures = 0;
    for (auto& l : driver.events.of<DriverLogEvent>())
        if (l.text.find("Failed to") != std::string::npos) ++failures;
    EXPECT_EQ(failures, logs_expected);
    for (auto& e : driver.events.of<DriverErrorEvent>()) ADD_FAILURE() << e.where << ": " << e.message;
    expect_no_secrets(row, driver.events);
}

// ---- heos

const Json kHeosPlayer = {{"playerId", "12345"}};
const std::string kHeosGetPlayers = "heos://player/get_players\r\n";

// ---- qsys-core

const Json kQsysLogin = {{"username", "admin"}, {"password", "pin-7781"}};

// ---- somfy-mylink

const Json kSomfyShade = {{"systemId", "mylink-sys-42"}, {"targetId", "CC0000A.1"}};

// ---- tplink-kasa frames: 4-byte length, then the JSON (in the comment) under the autokey cipher
// that starts at 0xAB. "{}" enciphers to D0 AD: 0x7B ^ 0xAB = 0xD0, then 0x7D ^ 0xD0 = 0xAD.

const std::string kKasaEmpty = hex("00000002d0ad");
// {"system":{"get_sysinfo":{}}}
const std::string kKasaGetSysinfo = hex("0000001dd0f281f88bff9af7d5ef94b6d1b4c09fec95e68fe187e8caf08bf68bf6");
// {"system":{"set_relay_state":{"state":1}}}
const std::string kKasaRelayOn = hex(
    "0000002ad0f281f88bff9af7d5ef94b6c5a0d48bf99cf091e8b7c4b0d1a5c0e2d8a381f286e793f6d4eedfa2dfa2");
// {"system":{"set_relay_state":{"state":0}}}
const std::string kKasaRelayOff = hex(
    "0000002ad0f281f88bff9af7d5ef94b6c5a0d48bf99cf091e8b7c4b0d1a5c0e2d8a381f286e793f6d4eedea3dea3");
// {"smartlife.iot.smartbulb.lightingservice":{"transition_light_state":{"on_off":1,"brightness":43}}}
const std::string kKasaBrightness43 = hex(
    "00000063d0f281ec8dff8be78ee88da3caa5d1ff8ce180f286e491fd9fb1ddb4d3bbcfa6c8afdcb9cbbdd4b7d2f0cab193e795f49ae980"
    "f49df29cc3afc6a1c9bde291e584f095b78df6d4bbd58ae583e5c7fdcce0c2a0d2bbdcb4c0aecbb8cbe9d3e7d4a9d4a9");
// {"smartlife.iot.smartbulb.lightingservice":{"transition_light_state":{"on_off":1,"brightness":100}}}
const std::string kKasaBrightness100 = hex(
    "00000064d0f281ec8dff8be78ee88da3caa5d1ff8ce180f286e491fd9fb1ddb4d3bbcfa6c8afdcb9cbbdd4b7d2f0cab193e795f49ae980"
    "f49df29cc3afc6a1c9bde291e584f095b78df6d4bbd58ae583e5c7fdcce0c2a0d2bbdcb4c0aecbb8cbe9d3e2d2e29fe29f");
// {"system":{"get_sysinfo":{"alias":"Lamp","relay_state":1}}}
const std::string kKasaSysinfoOn = hex(
    "0000003bd0f281f88bff9af7d5ef94b6d1b4c09fec95e68fe187e8caf08ba9c8a4cdacdffdc7e5a9c8a5d5f7dbf98bee82e39ac5b6c2a3"
    "d7b290aa9be69be6");
// {"system":{"get_sysinfo":{"relay_state":0}}}
const std::string kKasaSysinfoOff =
    hex("0000002cd0f281f88bff9af7d5ef94b6d1b4c09fec95e68fe187e8caf08ba9dbbed2b3ca95e692f387e2c0facab7cab7");
// {"system":{"get_sysinfo":{"light_state":{"on_off":0}}}}
const std::string kKasaBulbOff = hex(
    "00000037d0f281f88bff9af7d5ef94b6d1b4c09fec95e68fe187e8caf08ba9c5accba3d788fb8fee9affdde79cbed1bfe08fe98fad97a7"
    "daa7daa7");
// {"smartlife.iot.smartbulb.lightingservice":{"transition_light_state":{"on_off":1,"brightness":43,"err_code":0}}}
const std::string kKasaBulbAt43 = hex(
    "00000070d0f281ec8dff8be78ee88da3caa5d1ff8ce180f286e491fd9fb1ddb4d3bbcfa6c8afdcb9cbbdd4b7d2f0cab193e795f49ae980"
    "f49df29cc3afc6a1c9bde291e584f095b78df6d4bbd58ae583e5c7fdcce0c2a0d2bbdcb4c0aecbb8cbe9d3e7d4f8dabfcdbfe083ec88ed"
    "cff5c5b8c5b8");
// Three bytes that decipher to no JSON at all.
const std::string kKasaGarbage = "\0\0\0\x03xyz"s;

INSTANTIATE_TEST_SUITE_P(
    Catalogue, JsonMessageDrivers,
    ::testing::Values(
        Row{"heos_play_state", "heos", kHeosPlayer, kHeosGetPlayers,
            {Step{.action = "play",
                  .expect_sent = "heos://player/set_play_state?pid=12345&state=play\r\n",
                  .device_sends = {"{\"heos\": {\"command\": \"player/get_play_state\", \"result\": \"success\", "
                                   "\"message\": \"pid=12345&state=play\"}}\r\n"},
                  .state = "player.state",
                  .value = "play"},
             Step{.action = "pause", .expect_sent = "heos://player/set_play_state?pid=12345&state=pause\r\n"},
             Step{.action = "discoverPlayers", .expect_sent = kHeosGetPlayers}}},
        Row{"heos_volume_rounded_and_clamped_mute", "heos", kHeosPlayer, kHeosGetPlayers,
            {Step{.action = "setVolume", .params = {{"value", 42.6}}, .expect_sent = "heos://player/set_volume?pid=12345&level=43\r\n"},
             Step{.action = "setVolume", .params = {{"value", 150}}, .expect_sent = "heos://player/set_volume?pid=12345&level=100\r\n"},
             Step{.action = "setVolume", .params = {{"value", -4}}, .expect_sent = "heos://player/set_volume?pid=12345&level=0\r\n"},
             Step{.action = "mute", .expect_sent = "heos://player/set_mute?pid=12345&state=on\r\n"},
             Step{.action = "unmute", .expect_sent = "heos://player/set_mute?pid=12345&state=off\r\n"}}},
        // A letter's two UTF-8 bytes arrive in two blocks; a second reply follows in the same block.
        Row{"heos_players_split_and_joined", "heos", kHeosPlayer, kHeosGetPlayers,
            {Step{.device_sends = {"{\"heos\":{\"command\":\"player/get_players\",\"result\":\"success\",\"message\":\"command under "
                                   "process\"}}\r\n{\"heos\":{\"command\":\"player/get_players\",\"result\":\"success\",\"message\":\"\"},"
                                   "\"payload\":[{\"name\":\"K\xC3",
                                   "\xBC"
                                   "che\",\"pid\":-1428,\"model\":\"HEOS 1\"},{\"name\":\"Den\",\"pid\":7}]}\r",
                                   "\n{\"heos\":{\"command\":\"player/get_play_state\",\"result\":\"success\",\"message\":"
                                   "\"pid=7&state=stop\"}}\r\n"},
                  .state = "discovery.players",
                  .value = "[{\"id\":-1428,\"name\":\"K\xC3\xBC"
                           "che\"},{\"id\":7,\"name\":\"Den\"}]"},
             Step{.state = "player.state", .value = "stop"}}},
        Row{"heos_unparsable_line_dropped", "heos", kHeosPlayer, kHeosGetPlayers,
            {Step{.device_sends = {"heos says hello\r\n{\"heos\":{\"command\":\"player/get_play_state\",\"result\":\"success\","
                                   "\"message\":\"pid=12345&state=pause\"}}\r\n"},
                  .state = "player.state",
                  .value = "pause"}}},

        Row{"pentair_circuit_on_off", "pentair-intellicenter", {{"circuitId", "C0003"}}, "",
            {Step{.action = "turnOn",
                  .expect_sent = "{\"command\":\"SetParamList\",\"messageID\":\"vorn-1\",\"objectList\":[{\"objnam\":\"C0003\","
                                 "\"params\":{\"STATUS\":\"ON\"}}]}\n"},
             Step{.action = "turnOff",
                  .expect_sent = "{\"command\":\"SetParamList\",\"messageID\":\"vorn-2\",\"objectList\":[{\"objnam\":\"C0003\","
                                 "\"params\":{\"STATUS\":\"OFF\"}}]}\n"}}},
        Row{"pentair_discovery_split_with_garbage", "pentair-intellicenter", {{"circuitId", "C0003"}}, "",
            {Step{.action = "discoverCircuits",
                  .expect_sent = "{\"command\":\"GetParamList\",\"messageID\":\"vorn-1\",\"condition\":\"OBJTYP=CIRCUIT\","
                                 "\"objectList\":[{\"objnam\":\"ALL\",\"keys\":[\"OBJTYP\",\"SNAME\"]}]}\n",
                  .device_sends = {"{not json\n{\"command\":\"SendParamList\",\"messageID\":\"vorn-1\",\"objectList\":["
                                   "{\"objnam\":\"C0001\",\"params\":{\"OBJTYP\":\"CIRCUIT\",\"SNAME\":\"Pool Light\"}},",
                                   "{\"objnam\":\"B1101\",\"params\":{\"OBJTYP\":\"BODY\",\"SNAME\":\"Pool\"}},"
                                   "{\"objnam\":\"C0006\",\"params\":{\"OBJTYP\":\"CIRCUIT\",\"SNAME\":\"Spa\"}}]}\r\n"},
                  .state = "discovery.circuits",
                  .value = "[{\"id\":\"C0001\",\"name\":\"Pool Light\"},{\"id\":\"C0006\",\"name\":\"Spa\"}]"}}},

        Row{"qsys_logon_set_and_engine_status", "qsys-core", kQsysLogin,
            "{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"Logon\",\"params\":{\"User\":\"admin\",\"Password\":\"pin-7781\"}}\0"s,
            {Step{.action = "setControl",
                  .params = {{"name", "MainGain"}, {"value", -12.5}},
                  .expect_sent = "{\"jsonrpc\":\"2.0\",\"id\":2,\"method\":\"Control.Set\",\"params\":{\"Name\":\"MainGain\","
                                 "\"Value\":-12.5}}\0"s,
                  .device_sends = {"{\"jsonrpc\":\"2.0\",\"method\":\"EngineStatus\",\"params\":{\"Platform\":\"Core 110f\","
                                   "\"State\":\"Active\",\"DesignName\":\"Hall\",\"IsRedundant\":false}}\0"s},
                  .state = "core.state",
                  .value = "Active"}}},
        Row{"qsys_get_control_split_and_unparsable", "qsys-core", {{"username", ""}}, "",
            {Step{.action = "getControl",
                  .params = {{"name", "MainGain"}},
                  .expect_sent = "{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"Control.Get\",\"params\":[\"MainGain\"]}\0"s,
                  .device_sends = {"{\"jsonrpc\":\"2.0\",\"id\":9,\"result\":[{\"Name\":\"Other\",\"Value\":1}]}\0"s +
                                       "{\"jsonrpc\":\"2.0\",\"id\":1,\"result\":[{\"Name\":\"MainGain\",\"Val",
                                   "ue\":-6,\"String\":\"-6.0dB\",\"Position\":0.7}]}\0"s},
                  .state = "control.value",
                  .key = "MainGain",
                  .value = -6},
             Step{.device_sends = {"{oops\0"s}, .log = "[qsys-core] Failed to parse message: "},
             // The answered request is forgotten: the same id again changes nothing.
             Step{.device_sends = {"{\"jsonrpc\":\"2.0\",\"id\":1,\"result\":[{\"Name\":\"MainGain\",\"Value\":3}]}\0"
                                   "{\"jsonrpc\":\"2.0\",\"method\":\"EngineStatus\",\"params\":{\"State\":\"Standby\"}}\0"s},
                  .state = "core.state",
                  .value = "Standby"},
             Step{.state = "control.value", .key = "MainGain", .value = -6}}},

        Row{"somfy_moves", "somfy-mylink", kSomfyShade, "",
            {Step{.action = "up",
                  .expect_sent = "{\"id\":1,\"method\":\"myLink.move\",\"params\":{\"auth\":\"mylink-sys-42\",\"targetID\":\"CC0000A.1\","
                                 "\"command\":\"up\"}}\n",
                  .device_sends = {"{\"id\":1,\"result\":true}\n"}},
             Step{.action = "down",
                  .expect_sent = "{\"id\":2,\"method\":\"myLink.move\",\"params\":{\"auth\":\"mylink-sys-42\",\"targetID\":\"CC0000A.1\","
                                 "\"command\":\"down\"}}\n"},
             Step{.action = "stop",
                  .expect_sent = "{\"id\":3,\"method\":\"myLink.move\",\"params\":{\"auth\":\"mylink-sys-42\",\"targetID\":\"CC0000A.1\","
                                 "\"command\":\"stop\"}}\n"}}},
        Row{"somfy_discovery_split_with_garbage", "somfy-mylink", kSomfyShade, "",
            {Step{.action = "discoverTargets",
                  .expect_sent = "{\"id\":1,\"method\":\"myLink.status.info\",\"params\":{\"auth\":\"mylink-sys-42\"}}\n",
                  .device_sends = {"]]\n{\"id\":1,\"result\":{\"targetIDs\":[\"CC0000A.1\",",
                                   "\"CC0000A.2\"],\"targetNames\":[\"Living\",\"Bed\"]}}\n"},
                  .state = "discovery.targets",
                  .value = "[{\"id\":\"CC0000A.1\",\"name\":\"Living\"},{\"id\":\"CC0000A.2\",\"name\":\"Bed\"}]"}}},

        Row{"kasa_sysinfo_and_relay", "tplink-kasa", {}, kKasaGetSysinfo,
            {Step{.device_sends = {kKasaSysinfoOn}, .state = "device.on", .value = true},
             Step{.action = "turnOff", .expect_sent = kKasaRelayOff, .device_sends = {kKasaSysinfoOff}, .state = "device.on", .value = false},
             Step{.action = "turnOn", .expect_sent = kKasaRelayOn},
             Step{.action = "refresh", .expect_sent = kKasaGetSysinfo}}},
        Row{"kasa_bulb_brightness", "tplink-kasa", {}, kKasaGetSysinfo,
            {Step{.action = "setBrightness", .params = {{"value", 42.6}}, .expect_sent = kKasaBrightness43,
                  .device_sends = {kKasaBulbAt43}, .state = "device.brightness", .value = 43},
             Step{.state = "device.on", .value = true},
             Step{.action = "setBrightness", .params = {{"value", 250}}, .expect_sent = kKasaBrightness100}}},
        // The empty object "{}" and a status in one block: both read, neither logged as unreadable.
        Row{"kasa_two_frames_in_one_block", "tplink-kasa", {}, kKasaGetSysinfo,
            {Step{.device_sends = {kKasaEmpty + kKasaSysinfoOn}, .state = "device.on", .value = true}}},
        // A length no device would send is not waited for: the driver drops it and reads on.
        Row{"kasa_oversized_length_resynchronises", "tplink-kasa", {}, kKasaGetSysinfo,
            {Step{.device_sends = {hex("7fffffff d0f281")}, .log = "[tplink-kasa] Failed to read Kasa frame: length 2147483647"},
             Step{.device_sends = {kKasaSysinfoOn}, .state = "device.on", .value = true},
             Step{.device_sends = {hex("00100001") + kKasaSysinfoOff}, .log = "length 1048577"},
             Step{.device_sends = {kKasaSysinfoOff}, .state = "device.on", .value = false}}},
        Row{"kasa_frame_split_and_garbage", "tplink-kasa", {}, kKasaGetSysinfo,
            {Step{.device_sends = {kKasaSysinfoOn}, .state = "device.on", .value = true},
             Step{.device_sends = {kKasaBulbOff.substr(0, 2), kKasaBulbOff.substr(2, 20), kKasaBulbOff.substr(22)},
                  .state = "device.on",
                  .value = false},
             Step{.device_sends = {kKasaGarbage + kKasaSysinfoOn.substr(0, 9), kKasaSysinfoOn.substr(9)},
                  .state = "device.on",
                  .value = true,
                  .log = "[tplink-kasa] Failed to decode Kasa response: "}}}),
    [](const ::testing::TestParamInfo<Row>& info) { return info.param.name; });

// The Core drops a silent client, so the keep-alive runs even when no logon is needed.
TEST(JsonMessageDriverTimers, QsysCoreWithoutUserNameSkipsLogonButKeepsAlive) {
    FastClock fast(1000);  // the 45 s keep-alive every 45 ms
    TcpDevice device;
    RunningDriver driver("qsys-core", tcp_config(device.port(), {{"username", ""}, {"password", "pin-7781"}}));
    ASSERT_TRUE(device.accept());
    ASSERT_TRUE(driver.wait_connected());
    const std::string first_two =
        "{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"NoOp\",\"params\":{}}\0"
        "{\"jsonrpc\":\"2.0\",\"id\":2,\"method\":\"NoOp\",\"params\":{}}\0"s;
    ASSERT_TRUE(device.wait_contains(first_two)) << device.received();
    EXPECT_EQ(device.received().rfind(first_two, 0), 0u) << "nothing before the keep-alive: " << device.received();
    EXPECT_EQ(device.received().find("Logon"), std::string::npos);
    EXPECT_TRUE(driver.events.of<DriverErrorEvent>().empty());
}

// A call that hears nothing within 5 s is over: its late reply sets nothing.
TEST(JsonMessageDriverTimers, SomfyDiscoveryWithSilentGatewaySetsNothing) {
    TcpDevice device;
    std::optional<FastClock> fast(std::in_place, 1000);  // the 5 s reply wait lasts 5 ms
    RunningDriver driver("somfy-mylink", tcp_config(device.port(), {{"systemId", "mylink-sys-42"}}));
    ASSERT_TRUE(device.accept());
    ASSERT_TRUE(driver.wait_connected());
    auto before_call = driver.activity();
    ASSERT_TRUE(driver.call("discoverTargets").ok);
    ASSERT_TRUE(device.wait_contains("{\"id\":1,"));
    ASSERT_TRUE(driver.wait_timers_fired(before_call, 1));  // the reply wait, the driver's only timer, is over
    fast.reset();                         // the next call waits its full 5 s
    device.send("{\"id\":1,\"result\":{\"targetIDs\":[\"LATE.1\"],\"targetNames\":[\"Late\"]}}\n");
    ASSERT_TRUE(driver.call("discoverTargets").ok);
    ASSERT_TRUE(device.wait_contains("{\"id\":2,"));
    device.send("{\"id\":2,\"result\":{\"targetIDs\":[\"CC0000A.3\"],\"targetNames\":[\"Patio\"]}}\n");
    ASSERT_TRUE(driver.events.wait_state("discovery.targets", std::nullopt, "[{\"id\":\"CC0000A.3\",\"name\":\"Patio\"}]"));
    std::size_t sets = 0;
    for (auto& s : driver.events.of<DriverStateEvent>()) sets += s.id == "discovery.targets";
    EXPECT_EQ(sets, 1u) << "the late reply to the first call must not count";
    EXPECT_TRUE(driver.events.of<DriverErrorEvent>().empty());
}

}  // namespace
}  // namespace vorn::drivers_test
