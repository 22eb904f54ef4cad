// A device that streams without ever ending its message must not grow the server: every driver
// that gathers what it receives keeps it under a cap, drops what can't be a message, and reads the
// next good one. Each row sends 2 MiB without the driver's delimiter (after an over-long header for
// length-framed protocols), then the delimiter and a good message, and checks that the message is
// read and that this process's resident size grew by far less than a copy per read would take.
#include <unistd.h>

#include <cstdio>
#include <fstream>

#include <gtest/gtest.h>

#include <boost/crc.hpp>

#include "tests/drivers/support/driver_harness.hpp"
#include "tests/support/resident_memory.hpp"

namespace vorn::drivers_test {
namespace {

constexpr std::size_t kMiB = 1024 * 1024;
constexpr std::size_t kStreamBytes = 2 * kMiB;
// Everything the driver may hold, its engine's garbage and the test's own 2 MiB, with room to spare;
// joining every read to all the bytes before it took 30 MiB and more here.
constexpr std::size_t kGrowthBound = 20 * kMiB;

using test::resident_bytes;

std::string be32(std::uint32_t v) { return {char(v >> 24), char(v >> 16), char(v >> 8), char(v)}; }

struct Row {
    std::string name;
    std::string driver;
    Json settings = Json::object();
    std::vector<std::string> opening;  // blocks that bring the driver to reading (greetings, logins), each handled in turn
    std::string action;                // an action the good message answers
    Json params = Json::object();
    std::string head;                  // sent before the stream: an over-long header for length framing
    char filler = 'x';                 // the stream's byte: neither a delimiter nor a frame start
    std::string end;                   // sent after the stream, in its own write: the delimiter (after the line's last bytes)
    std::string good;                  // a whole good message, in its own write
    ExpectedState state{};             // what the good message sets ...
    std::string log;                   // ... or logs
    std::string no_log;                // a run of the stream no log line may show: the dropped tail is no message
};

void PrintTo(const Row& row, std::ostream* os) { *os << row.name; }

class ReceiveBufferCap : public ::testing::TestWithParam<Row> {};

TEST_P(ReceiveBufferCap, LongStreamWithoutDelimiterThenGoodMessage) {
    const Row& row = GetParam();
    TcpDevice device;
    RunningDriver driver(row.driver, tcp_config(device.port(), row.settings));
    ASSERT_TRUE(device.accept());
    ASSERT_TRUE(driver.wait_connected());
    for (auto& block : row.opening) {
        device.send(block);
        ASSERT_TRUE(driver.wait_settled(device));
    }
    if (!row.action.empty()) {
        auto reply = driver.call(row.action, row.params);
        ASSERT_TRUE(reply.ok) << reply.error;
    }
    std::string stream = row.head + std::string(kStreamBytes, row.filler);
    auto before = resident_bytes();
    device.send(stream);
    ASSERT_TRUE(driver.wait_settled(device, 60s));
    if (!row.end.empty()) {
        device.send(row.end);
        ASSERT_TRUE(driver.wait_settled(device));
    }
    device.send(row.good);
    ASSERT_TRUE(driver.wait_settled(device));
    auto after = resident_bytes();
    auto growth = after > before ? after - before : 0;
    std::printf("[ %s ] resident size grew by %.1f MiB\n", row.driver.c_str(), double(growth) / kMiB);

    if (!row.state.id.empty()) expect_state(driver.events, row.state);
    if (!row.log.empty()) {
        EXPECT_TRUE(driver.events.wait_log(row.log)) << "no log line with: " << row.log;
    }
    if (!row.no_log.empty()) {
        for (auto& line : driver.events.logs()) EXPECT_EQ(line.find(row.no_log), std::string::npos) << line.substr(0, 80);
    }
    EXPECT_LT(growth, kGrowthBound);
    for (auto& e : driver.events.of<DriverErrorEvent>()) ADD_FAILURE() << e.where << ": " << e.message;
}

// eISCP: "ISCP", header size, data size, version; a data size no receiver sends.
const std::string kIscpOverlong = hex("49534350 00000010 7FFFFFF0 01000000");
// HiQnet: a message claiming 2 GiB.
const std::string kHiqnetOverlong = hex("02 19 7FFFFFF0 0001 00 010000  FFFE 00000000 0100 0000 05 0001");
// Parameter 9 = 300 in a multi-parameter set.
const std::string kCrownSet9 = hex("02 19 00000022 0001 00 010000  FFFE 00000000 0100 0000 05 0001  0001  0009 04 0000012C");
// Kasa: {"system":{"get_sysinfo":{"alias":"Lamp","relay_state":1}}} under the autokey cipher.
const std::string kKasaSysinfoOn = hex(
    "0000003bd0f281f88bff9af7d5ef94b6d1b4c09fec95e68fe187e8caf08ba9c8a4cdacdffdc7e5a9c8a5d5f7dbf98bee82e39ac5b6c2a3"
    "d7b290aa9be69be6");
// Tuya: prefix, sequence, command, length, then the payload, CRC-32 and suffix; a length no device sends.
const std::string kTuyaOverlong = hex("000055AA 00000000 00000008 7FFFFFF0");
std::string tuya_status(const std::string& json) {
    std::string body = hex("000055AA 00000000 00000008") + be32(json.size() + 8) + json;
    boost::crc_32_type crc;
    crc.process_bytes(body.data(), body.size());
    return body + be32(crc.checksum()) + hex("0000AA55");
}
// IP150: a frame header claiming 64 KiB less one, and the module's plain connect reply (status 0,
// then the session key), filled with 0xEE to a block.
const std::string kIp150Overlong = hex("AA FFFF 01 00 F0 000000 00 EEEE 00000000");
const std::string kIp150SessionOpen =
    hex("AA 2000 01 00 F0 000000 00 EEEE 00000000  00 00112233445566778899aabbccddeeff") + std::string(15, '\xEE');
// ESPHome: a frame whose length varint runs past five bytes; a switch state for entity 1.
const std::string kEspOverlong = hex("00 FFFFFFFFFF01 1A");
const std::string kEspSwitchOn = hex("00 07 1A  0D 01000000  10 01");
const std::string kHeosPlay =
    "{\"heos\":{\"command\":\"player/get_play_state\",\"result\":\"success\",\"message\":\"pid=1&state=play\"}}\r\n";

INSTANTIATE_TEST_SUITE_P(
    Catalogue, ReceiveBufferCap,
    ::testing::Values(
        // ---- lines of text and JSON
        Row{.name = "heos", .driver = "heos", .settings = {{"playerId", "1"}}, .end = "\r\n", .good = kHeosPlay,
            .state = {"player.state", std::nullopt, "play"}},
        Row{.name = "denon", .driver = "denon-avr", .end = "\r", .good = "PWON\r", .state = {"power.on", std::nullopt, true}},
        Row{.name = "anthem", .driver = "anthem-avr", .end = ";", .good = "Z1POW1;", .state = {"power", "1", true}},
        Row{.name = "biamp", .driver = "biamp-tesira", .action = "getValue",
            .params = {{"tag", "Level1"}, {"attribute", "level"}}, .end = "\r\n", .good = "+OK \"value\":-20\r\n",
            .state = {"control.value", "Level1.level.1", "-20"}},
        Row{.name = "global_cache", .driver = "global-cache", .settings = {{"module", 1}, {"connector", 3}}, .end = "\r",
            .good = "state,1:3,1\r", .state = {"connector.state", std::nullopt, true}},
        Row{.name = "kramer", .driver = "kramer-matrix", .end = "\r\n", .good = "~01@ROUTE 1,2,3 OK\r\n",
            .log = "Reply: ~01@ROUTE 1,2,3 OK"},
        Row{.name = "pentair", .driver = "pentair-intellicenter", .settings = {{"circuitId", "C0003"}},
            .action = "discoverCircuits", .end = "\n",
            .good = "{\"command\":\"SendParamList\",\"messageID\":\"vorn-1\",\"objectList\":[{\"objnam\":\"C0001\","
                    "\"params\":{\"OBJTYP\":\"CIRCUIT\",\"SNAME\":\"Pool Light\"}}]}\n",
            .state = {"discovery.circuits", std::nullopt, "[{\"id\":\"C0001\",\"name\":\"Pool Light\"}]"}},
        Row{.name = "qsys", .driver = "qsys-core", .settings = {{"username", ""}}, .end = std::string(1, '\0'),
            .good = "{\"jsonrpc\":\"2.0\",\"method\":\"EngineStatus\",\"params\":{\"State\":\"Active\"}}" + std::string(1, '\0'),
            .state = {"core.state", std::nullopt, "Active"}},
        Row{.name = "somfy", .driver = "somfy-mylink", .settings = {{"systemId", "sys-42"}, {"targetId", "CC0000A.1"}},
            .action = "discoverTargets", .end = "\n",
            .good = "{\"id\":1,\"result\":{\"targetIDs\":[\"CC0000A.1\"],\"targetNames\":[\"Living\"]}}\n",
            .state = {"discovery.targets", std::nullopt, "[{\"id\":\"CC0000A.1\",\"name\":\"Living\"}]"}},
        // ---- alarm panels and lighting processors, past their logins
        Row{.name = "dsc", .driver = "dsc-powerseries", .opening = {"5053CD\r\n", "5000052A\r\n5051CB\r\n"},
            .end = "\r\n", .good = "60900130\r\n", .state = {"zone.open", "1", true}},
        Row{.name = "vista", .driver = "honeywell-vista", .opening = {"Login:\r\n", "OK\r\n"}, .end = "\r\n",
            .good = "%03,344101001$\r\n", .state = {"partition.status", "1", "armed"}},
        Row{.name = "lutron_homeworks", .driver = "lutron-homeworks", .opening = {"login: ", "password: "},
            .end = "\r\n", .good = "~OUTPUT,12,1,75.00\r\n", .state = {"level", "12", 75}},
        Row{.name = "lutron_caseta", .driver = "lutron-caseta", .opening = {"login: ", "password: ", "GNET> "},
            .end = "\r\n", .good = "~OUTPUT,2,1,75.00\r\n", .state = {"light.level", "2", 75}},
        // ---- displays and projectors
        Row{.name = "lg", .driver = "lg-display", .filler = 'y', .end = "x", .good = "a 01 OK01x", .state = {"power", std::nullopt, true}},
        Row{.name = "nec", .driver = "nec-display", .end = "\r",
            .good = hex("01 30 30 41 42 30 43 02 43 32 30 33 44 36 30 30 30 31 03 70 0D"),
            .state = {"power", std::nullopt, true}},
        Row{.name = "pjlink", .driver = "pjlink", .opening = {"PJLINK 0\r"}, .end = "\r", .good = "%1POWR=1\r",
            .state = {"power", std::nullopt, true}},
        Row{.name = "sony", .driver = "sony-bravia", .end = "\n", .good = "*SNPOWR0000000000000001\n",
            .state = {"power", std::nullopt, true}},
        Row{.name = "samsung", .driver = "samsung-mdc", .good = hex("AA FF 01 03 41 11 01 56"),
            .state = {"power", std::nullopt, true}},
        Row{.name = "panasonic", .driver = "panasonic-display", .opening = {"NTCONTROL 0\r"}, .end = "xxxx\r",
            .good = "PON\r", .log = "[panasonic-display] PON", .no_log = "xxxx"},
        // ---- length framing: a length no device sends, then bytes that hold no frame start
        Row{.name = "onkyo", .driver = "onkyo-pioneer", .head = kIscpOverlong, .filler = '\0',
            .good = hex("49534350 00000010 00000008 01000000") + "!1MVL1A\r", .state = {"volume", std::nullopt, 26}},
        Row{.name = "crown", .driver = "crown-hiqnet", .head = kHiqnetOverlong, .filler = '\0', .good = kCrownSet9,
            .state = {"parameter.value", "9", 300}},
        Row{.name = "kasa", .driver = "tplink-kasa", .filler = '\xFF', .good = kKasaSysinfoOn,
            .state = {"device.on", std::nullopt, true}},
        Row{.name = "tuya", .driver = "tuya-local", .settings = {{"deviceId", "bf0102"}}, .head = kTuyaOverlong,
            .good = tuya_status(R"({"dps":{"1":true}})"), .state = {"power.on", std::nullopt, true}},
        Row{.name = "paradox", .driver = "paradox", .head = kIp150Overlong, .good = kIp150SessionOpen,
            .log = "[paradox] IP150 session established"},
        // a preamble-framed stream: the next 0x00 starts the next frame
        Row{.name = "esphome", .driver = "esphome", .settings = {{"entityKey", 1}}, .head = kEspOverlong, .good = kEspSwitchOn,
            .state = {"entity.on", std::nullopt, true}}),
    [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace vorn::drivers_test
