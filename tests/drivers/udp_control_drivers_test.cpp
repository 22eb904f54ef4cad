// The UDP control and SNMP drivers against loopback peers playing the device: Art-Net nodes,
// WiZ bulbs, Govee lights (fixed ports) and an SNMP agent of a rack PDU.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/drivers/support/driver_harness.hpp"
#include "tests/support/udp_peer.hpp"

namespace vorn::drivers_test {
namespace {

using test::UdpPeer;
using udp = boost::asio::ip::udp;

// Checks UDP drivers by calling an action, receiving the datagram it causes and comparing that
// with bytes the test has put together itself. Answers go back to the endpoint the request came
// from, followed by waits on the driver's state, log and error events. The Art-Net and PDU tables
// run one driver per row. Where a message must have no effect, a later message or a sequence
// number shows that it was passed over. The Govee test needs fixed ports and skips itself when
// they are taken.
Json udp_config(unsigned short port, Json settings = Json::object()) {
    return Json{{"connection", {{"transport", "http"}, {"host", "127.0.0.1"}, {"port", port}}}, {"settings", std::move(settings)}};
}

std::string bytes_of(std::initializer_list<int> values) {
    std::string out;
    for (int v : values) out += char(v);
    return out;
}

// ---- Art-Net: ArtDMX is an 18-byte header and the 512 channel values.

std::string art_dmx(int sequence, int sub_uni, int net, const std::string& channels) {
    // The length 8 keeps the zero byte inside the string. With ten more bytes the header is 18
    // long: sequence at byte 12, sub_uni at 14, net at 15, then 02 00 for 512 channels, high byte
    // first.
    std::string packet = std::string("Art-Net\0", 8) + bytes_of({0x00, 0x50, 0x00, 0x0E, sequence, 0, sub_uni, net, 0x02, 0x00});
    return packet + channels + std::string(512 - channels.size(), '\0');
}

struct ArtNetStep {
    std::string action;
    Json params;
    std::string channels;  // the universe's first values after the step; the rest are 0
    std::string level_key = {};
    int level = 0;
};

struct ArtNetRow {
    std::string name;
    Json settings;
    int sub_uni, net;
    std::vector<ArtNetStep> steps;
};

class ArtNet : public testing::TestWithParam<ArtNetRow> {};

// One driver serves the row's steps, so channel values carry over and the expected universe has to
// include those of earlier steps. Reading one packet per call keeps calls and sequence numbers
// paired.
TEST_P(ArtNet, SendsTheWholeUniverse) {
    const ArtNetRow& row = GetParam();
    UdpPeer node;
    RunningDriver driver("artnet", udp_config(node.port(), row.settings));
    int sequence = 1;
    for (auto& step : row.steps) {
        SCOPED_TRACE(step.action + " " + step.params.dump());
        ASSERT_TRUE(driver.call(step.action, step.params).ok);
        auto got = node.receive();
        ASSERT_TRUE(got);
        EXPECT_EQ(got->first, art_dmx(sequence++, row.sub_uni, row.net, step.channels));
        if (!step.level_key.empty()) EXPECT_TRUE(driver.events.wait_state("device.level", step.level_key, step.level));
    }
}

const std::string z = std::string(1, '\0');
// Universe 300 is 1 * 256 + 44, and 32767 fills both parts, 0x7F and 0xFF. Channel 0 is written to
// channel 1, but its level is reported under the key asked for, 0. 300 and -5 are clamped to 255
// and 0, and 127.6 is rounded to 128. In a value list, x and the empty entry still take up a
// channel, with value 0; without start the list begins at channel 1.
INSTANTIATE_TEST_SUITE_P(
    Rows, ArtNet,
    testing::Values(
        ArtNetRow{"UniverseSplitsIntoNetAndSubUni", {{"universe", 300}}, 44, 1,
                  {{"setChannel", {{"channel", 1}, {"value", 255}}, bytes_of({255}), "1", 255},
                   {"setChannel", {{"channel", 3}, {"value", 127.6}}, bytes_of({255, 0, 128}), "3", 128}}},
        ArtNetRow{"ValuesAndChannelsAreClamped", {}, 0, 0,
                  {{"setChannel", {{"channel", 0}, {"value", 300}}, bytes_of({255}), "0", 255},
                   {"setChannel", {{"channel", "2"}, {"value", -5}}, bytes_of({255, 0}), "2", 0}}},
        ArtNetRow{"SetChannelsStopsAtTheLastChannel", {{"universe", "not a number"}}, 0, 0,
                  {{"setChannels", {{"start", 1}, {"values", " 10, 20 ,x,,300"}}, bytes_of({10, 20, 0, 0, 255})},
                   {"blackout", {}, ""}}},
        ArtNetRow{"BlackoutZeroesEverything", {{"universe", 32767}}, 0xFF, 0x7F,
                  {{"setChannels", {{"values", "1,2,3"}}, bytes_of({1, 2, 3})}, {"blackout", {}, ""}}}),
    [](const auto& info) { return info.param.name; });

TEST(ArtNetUniverse, TheLastChannelsAndTheSequenceWrap) {
    UdpPeer node;
    RunningDriver driver("artnet", udp_config(node.port()));
    // From channel 510, five values: only 510, 511 and 512 exist.
    ASSERT_TRUE(driver.call("setChannels", {{"start", 510}, {"values", "7,8,9,10,11"}}).ok);
    auto got = node.receive();
    ASSERT_TRUE(got);
    // Channel 510 is index 509 after the 18 header bytes, so the rest of the packet is three
    // values; 10 and 11 have no place.
    EXPECT_EQ(got->first.substr(18 + 509), bytes_of({7, 8, 9}));
    EXPECT_EQ(got->first.size(), 18u + 512);
    // The sequence runs 1..255 and goes on with 1, never 0.
    for (int expected = 2; expected <= 258; ++expected) {
        ASSERT_TRUE(driver.call("blackout").ok);
        auto packet = node.receive();
        ASSERT_TRUE(packet);
        // setChannels took number 1, so the first blackout has 2; the 256th packet is back at 1
        // and the 258th at 3.
        ASSERT_EQ(static_cast<unsigned char>(packet->first[12]), expected <= 255 ? expected : expected - 255) << expected;
    }
}

TEST(ArtNetUniverse, RefusesAMissingChannelAndSendsNothing) {
    UdpPeer node;
    RunningDriver driver("artnet", udp_config(node.port()));
    driver.call("setChannel", {{"value", 10}});
    ASSERT_TRUE(driver.events.wait_for_error("action:setChannel"));
    EXPECT_EQ(driver.events.errors().back().message, "channel is required");
    driver.call("setChannel", {{"channel", 2}, {"value", "high"}});
    ASSERT_TRUE(driver.events.wait([](auto& events) { return test::of_kind<DriverErrorEvent>(events).size() == 2; }));
    EXPECT_EQ(driver.events.errors().back().message, "value must be a number");
    ASSERT_TRUE(driver.call("setChannel", {{"channel", 2}, {"value", 9}}).ok);
    auto got = node.receive();
    ASSERT_TRUE(got);
    EXPECT_EQ(static_cast<unsigned char>(got->first[12]), 1) << "the refused calls sent nothing";
    // Channel 1 is still 0: the refused call without a channel left the stored values alone.
    EXPECT_EQ(got->first.substr(18, 2), bytes_of({0, 9}));
}

// ---- WiZ: JSON requests to the bulb's port, answers back to the sender.

TEST(WiZ, AsksOnConnectSendsPilotsAndReadsResults) {
    UdpPeer bulb;
    RunningDriver driver("wiz", udp_config(bulb.port()));
    // The driver speaks first, and the sender's endpoint kept here is where the bulb's answers
    // below go.
    auto hello = bulb.receive();
    ASSERT_TRUE(hello);
    EXPECT_EQ(hello->first, R"({"method":"getPilot","params":{}})");
    const std::vector<std::pair<std::string, Json>> calls = {{"turnOn", {}}, {"turnOff", {}}, {"setBrightness", {{"value", 0}}},
                                                             {"setBrightness", {{"value", 150}}}, {"setBrightness", {{"value", 42.4}}},
                                                             {"refresh", {}}};
    // Entry i is what calls[i] must send, compared as text, so key order counts. Brightness 0 is
    // raised to 1, 150 is cut to 100 and 42.4 rounded to 42; setting it also turns the bulb on.
    const std::vector<std::string> sent = {R"({"method":"setPilot","params":{"state":true}})",
                                           R"({"method":"setPilot","params":{"state":false}})",
                                           R"({"method":"setPilot","params":{"state":true,"dimming":1}})",
                                           R"({"method":"setPilot","params":{"state":true,"dimming":100}})",
                                           R"({"method":"setPilot","params":{"state":true,"dimming":42}})",
                                           R"({"method":"getPilot","params":{}})"};
    for (std::size_t i = 0; i < calls.size(); ++i) {
        ASSERT_TRUE(driver.call(calls[i].first, calls[i].second).ok);
        auto got = bulb.receive();
        ASSERT_TRUE(got);
        EXPECT_EQ(got->first, sent[i]);
    }
    // Not JSON, then JSON without a result: both passed over; the next answer counts.
    bulb.send_to("{not json", hello->second);
    bulb.send_to(R"({"method":"setPilot","error":{"code":-32600}})", hello->second);
    bulb.send_to(R"({"method":"getPilot","result":{"mac":"a8bb50000000","state":true,"dimming":40}})", hello->second);
    EXPECT_TRUE(driver.events.wait_state("bulb.on", std::nullopt, true));
    EXPECT_TRUE(driver.events.wait_state("bulb.brightness", std::nullopt, 40));
    EXPECT_TRUE(driver.events.errors().empty());
}

// ---- Govee: commands to port 4003, status queries to 4001, answers to our port 4002. The ports are
// the lights' own, so the peers take an address of their own on loopback.

TEST(GoveeLan, FixedPortsStatusAndCommands) {
    const auto light = boost::asio::ip::make_address("127.71.0.9");
    std::optional<UdpPeer> status_port, control_port;
    try {
        status_port.emplace(udp::endpoint(light, 4001));
        control_port.emplace(udp::endpoint(light, 4003));
        // Binds the driver's own port just to see that it is free, and lets go of it at the end of
        // the block, before the driver needs it.
        UdpPeer probe(udp::endpoint(boost::asio::ip::address_v4::any(), 4002));
    } catch (const boost::system::system_error& e) {
        GTEST_SKIP() << "the Govee ports are taken on this machine: " << e.what();
    }
    auto config = Json{{"connection", {{"transport", "http"}, {"host", light.to_string()}}}, {"settings", Json::object()}};
    RunningDriver driver("govee-lan", config);
    auto query = status_port->receive();
    ASSERT_TRUE(query);
    EXPECT_EQ(query->first, R"({"msg":{"cmd":"devStatus","data":{}}})");
    // Answers can go back to the sender because the query leaves from the port the driver listens
    // on.
    EXPECT_EQ(query->second.port(), 4002);

    const std::vector<std::pair<std::string, Json>> calls = {
        {"turnOn", {}}, {"turnOff", {}}, {"setBrightness", {{"value", 0}}}, {"setBrightness", {{"value", 100.4}}}};
    // On and off travel as 1 and 0, and brightness 0 is raised to 1 while 100.4 becomes 100.
    const std::vector<std::string> sent = {R"({"msg":{"cmd":"turn","data":{"value":1}}})", R"({"msg":{"cmd":"turn","data":{"value":0}}})",
                                           R"({"msg":{"cmd":"brightness","data":{"value":1}}})",
                                           R"({"msg":{"cmd":"brightness","data":{"value":100}}})"};
    for (std::size_t i = 0; i < calls.size(); ++i) {
        ASSERT_TRUE(driver.call(calls[i].first, calls[i].second).ok);
        auto got = control_port->receive();
        ASSERT_TRUE(got);
        EXPECT_EQ(got->first, sent[i]);
    }
    ASSERT_TRUE(driver.call("refresh").ok);
    ASSERT_TRUE(status_port->receive());

    // Not JSON, then no data field: both must be passed over without keeping the full status that
    // follows from being read.
    status_port->send_to("][", query->second);
    status_port->send_to(R"({"msg":{"cmd":"devStatus"}})", query->second);
    status_port->send_to(R"({"msg":{"cmd":"devStatus","data":{"onOff":1,"brightness":70,"color":{"r":255,"g":0,"b":0}}}})",
                         query->second);
    EXPECT_TRUE(driver.events.wait_state("device.on", std::nullopt, true));
    EXPECT_TRUE(driver.events.wait_state("device.brightness", std::nullopt, 70));
    status_port->send_to(R"({"msg":{"cmd":"devStatus","data":{"onOff":0}}})", query->second);
    EXPECT_TRUE(driver.events.wait_state("device.on", std::nullopt, false));

    // A second instance can't have port 4002 too, and says why.
    RunningDriver second("govee-lan", config);
    // The first driver must still be alive here, as it is what holds the port.
    EXPECT_TRUE(second.events.wait_log("[govee-lan] UDP socket error (another instance already bound to port 4002?): "));
}

// ---- SNMP: the PDU's agent. Messages are assembled here byte by byte (every length below 128).

std::string ber(int tag, const std::string& content) { return bytes_of({tag, int(content.size())}) + content; }

// Works from the low byte up and inserts in front, so the high byte ends up first; the do-while
// gives 0 one byte. A set top bit would read as negative, so 200 becomes 02 02 00 C8.
std::string ber_integer(unsigned value) {
    std::string bytes;
    do {
        bytes.insert(bytes.begin(), char(value & 0xFF));
        value >>= 8;
    } while (value);
    if (static_cast<unsigned char>(bytes[0]) & 0x80) bytes.insert(bytes.begin(), '\0');
    return ber(0x02, bytes);
}

// 1.3.6.1.4.1.13742.6: 13742 is 107 * 128 + 46 in base 128.
const std::string kEnterprise = hex("2B 06 01 04 01 EB 2E 06");

std::string snmp(const std::string& community, int pdu_tag, const std::string& request_id, int error_status,
                 const std::string& oid_tail, const std::string& value) {
    // Built from the innermost element outwards, because an element's length byte needs its
    // finished content.
    std::string varbind = ber(0x30, ber(0x06, kEnterprise + oid_tail) + value);
    std::string pdu = ber(pdu_tag, request_id + ber_integer(error_status) + ber_integer(0) + ber(0x30, varbind));
    return ber(0x30, ber_integer(1) + ber(0x04, community) + pdu);
}

// The request id element of a request the driver sent: it is random, so it is read, then the whole
// message is compared with one built around it.
std::string request_id_of(const std::string& message, const std::string& community) {
    // Outer header 2, version 3, community header 2 plus its text, PDU header 2: with public the
    // id element starts at byte 15.
    std::size_t at = 2 + 3 + 2 + community.size() + 2;
    EXPECT_GT(message.size(), at + 2);
    // EXPECT does not stop the function and ASSERT needs a void one, so this return keeps a short
    // message from being read past its end.
    if (message.size() <= at + 2) return {};
    return message.substr(at, 2 + static_cast<unsigned char>(message[at + 1]));
}

// Skips tag and length, then joins the bytes high first; a leading zero byte does not change the
// result.
unsigned id_value(const std::string& id_element) {
    unsigned value = 0;
    for (std::size_t i = 2; i < id_element.size(); ++i) value = value * 256 + static_cast<unsigned char>(id_element[i]);
    return value;
}

struct SnmpRow {
    std::string name;
    Json settings;
    std::string action;
    int outlet;
    std::string community;
    int pdu_tag;
    std::string oid_tail;  // after the enterprise prefix
    std::string value;
};

class MiddleAtlanticPdu : public testing::TestWithParam<SnmpRow> {};

TEST_P(MiddleAtlanticPdu, SendsOneVarbind) {
    const SnmpRow& row = GetParam();
    UdpPeer agent;
    RunningDriver driver("middleatlantic-pdu", udp_config(agent.port(), row.settings));
    ASSERT_TRUE(driver.call(row.action, {{"outlet", row.outlet}}).ok);
    auto got = agent.receive();
    ASSERT_TRUE(got);
    auto id = request_id_of(got->first, row.community);
    unsigned value = id_value(id);
    EXPECT_GE(value, 1u);
    // Within these bounds the id stays positive as a signed 32-bit integer.
    EXPECT_LE(value, 0x7FFFFFFEu);
    EXPECT_EQ(got->first, snmp(row.community, row.pdu_tag, id, 0, row.oid_tail, row.value));
}

// Outlet 200 is 1 * 128 + 72, hence 81 48 in the OID. A pduId of 1.3 falls back to PDU 1 and an
// empty writeCommunity to private. Switching writes 0, 1 or 2 under one branch with tag A3, while
// the query reads another with A0 and public.
INSTANTIATE_TEST_SUITE_P(
    Rows, MiddleAtlanticPdu,
    testing::Values(SnmpRow{"CycleOutlet4", {}, "outletCycle", 4, "private", 0xA3, hex("04 01 02 01 02 01 04"), hex("02 01 02")},
                    SnmpRow{"OnWithOwnCommunityAndPdu", {{"writeCommunity", "rackw"}, {"pduId", 2}}, "outletOn", 200, "rackw",
                            0xA3, hex("04 01 02 01 02 02 81 48"), hex("02 01 01")},
                    SnmpRow{"OffOnPduOneWhenTheIdIsNoWholeNumber", {{"pduId", "1.3"}, {"writeCommunity", ""}}, "outletOff", 1,
                            "private", 0xA3, hex("04 01 02 01 02 01 01"), hex("02 01 00")},
                    SnmpRow{"QueryReadsTheState", {}, "queryOutlet", 3, "public", 0xA0, hex("04 01 02 01 03 01 03"), hex("05 00")}),
    [](const auto& info) { return info.param.name; });

// The agent's side of one driver: queries it sees, answers it sends back.
struct PduAgent {
    // Declared before driver: its port is needed to build the driver's settings, and it outlives
    // the driver on destruction.
    UdpPeer agent;
    RunningDriver driver;
    explicit PduAgent() : driver("middleatlantic-pdu", udp_config(agent.port())) {}

    std::pair<std::string, udp::endpoint> query(int outlet) {
        EXPECT_TRUE(driver.call("queryOutlet", {{"outlet", outlet}}).ok);
        auto got = agent.receive();
        EXPECT_TRUE(got);
        if (!got) return {};
        return {request_id_of(got->first, "public"), got->second};
    }
    // The outlet goes into the OID as one byte, so it has to stay below 128.
    void answer(const std::pair<std::string, udp::endpoint>& to, int error_status, int outlet, const std::string& value) {
        agent.send_to(snmp("public", 0xA2, to.first, error_status, hex("04 01 02 01 03 01") + bytes_of({outlet}), value), to.second);
    }
    // Counts over the driver's whole life and wants the exact number, so a test's second failure
    // is waited for with 2.
    bool wait_parse_failures(std::size_t count) {
        return driver.events.wait([count](auto& events) {
            std::size_t n = 0;
            for (auto& l : test::of_kind<DriverLogEvent>(events)) n += l.text.find("Failed to parse SNMP response: ") != std::string::npos;
            return n == count;
        });
    }
};

TEST(MiddleAtlanticPduReplies, StatesErrorsAndStrayReplies) {
    PduAgent pdu;
    auto asked = pdu.query(3);
    pdu.answer(asked, 0, 3, ber_integer(200));  // 200 takes a leading zero byte
    EXPECT_TRUE(pdu.driver.events.wait_state("outlet.state", "3", 200));
    pdu.answer(asked, 0, 3, ber_integer(0));  // answered already: no longer pending
    // Claims 5 content bytes but holds 4. Its parse failure also shows that the answer before it
    // has been handled, so the state check below does not run too early.
    pdu.agent.send_to(std::string("\x30\x05\x02\x01\x01\x04", 6), asked.second);
    ASSERT_TRUE(pdu.wait_parse_failures(1));
    EXPECT_EQ(pdu.driver.events.last_state("outlet.state", "3"), Json(200));

    pdu.answer(pdu.query(5), 2, 5, hex("05 00"));
    EXPECT_TRUE(pdu.driver.events.wait_log("[middleatlantic-pdu] SNMP error status 2 for outlet 5"));

    // A length field claiming more than the message holds is a parse failure, not a wait for more.
    auto again = pdu.query(7);
    // 84 announces four length bytes, 7F FF FF FF, which make 2147483647.
    pdu.agent.send_to(std::string("\x30\x84\x7F\xFF\xFF\xFF", 6), again.second);
    ASSERT_TRUE(pdu.wait_parse_failures(2));
    EXPECT_TRUE(pdu.driver.events.errors().empty());
}

TEST(MiddleAtlanticPduReplies, AnAnswerAfterFiveSecondsIsNotTaken) {
    FastClock fast(100);  // the 5 s reply wait passes in 50 ms
    PduAgent pdu;
    // Taken before the query, so that the reply timer is counted even if it fires quickly.
    auto before = pdu.driver.activity();
    auto asked = pdu.query(6);
    // Once the reply wait has run out, the answer must not set a state, though it is well formed
    // and has the right id.
    ASSERT_TRUE(pdu.driver.wait_timers_fired(before, 1));
    pdu.answer(asked, 0, 6, ber_integer(1));
    pdu.agent.send_to("\x30", asked.second);  // handled after the answer: a mark that it was read
    ASSERT_TRUE(pdu.wait_parse_failures(1));
    EXPECT_FALSE(pdu.driver.events.last_state("outlet.state", "6"));
}

}  // namespace
}  // namespace vorn::drivers_test
