// The miIO (Xiaomi, Roborock) and Broadlink drivers against loopback peers playing the device: the
// peers build and read the encrypted packets with the tests' own AES and MD5.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/drivers/support/test_ciphers.hpp"
#include "tests/drivers/support/driver_harness.hpp"
#include "tests/support/udp_peer.hpp"

namespace vorn::drivers_test {
namespace {

using test::UdpPeer;
using udp = boost::asio::ip::udp;

Json udp_config(unsigned short port, Json settings) {
    return Json{{"connection", {{"transport", "http"}, {"host", "127.0.0.1"}, {"port", port}}}, {"settings", std::move(settings)}};
}

unsigned be32(const std::string& bytes, std::size_t at) {
    unsigned value = 0;
    for (std::size_t i = 0; i < 4; ++i) value = value * 256 + static_cast<unsigned char>(bytes[at + i]);
    return value;
}

// Casting to unsigned char first keeps bytes of 0x80 and up from turning negative before they are
// combined. Neither this nor be32 checks the length, so callers do that first.
unsigned le16(const std::string& bytes, std::size_t at) {
    return static_cast<unsigned char>(bytes[at]) | static_cast<unsigned char>(bytes[at + 1]) << 8;
}

// ---- miIO

const std::string kTokenHex = "00112233445566778899aabbccddeeff";
const std::string kHello = hex("2131 0020") + std::string(28, '\xFF');
const unsigned kStamp = 0x1000;

// Members are initialised in the order declared: key needs token, and iv needs both, so the order
// can't change.
struct MiioKeys {
    std::string token = hex(kTokenHex);
    std::string key = md5(token);
    std::string iv = md5(key + token);
};

// The device's answer to hello: its id and clock stamp in a bare header.
std::string handshake_reply() { return hex("2131 0020 00000000 0123ABCD") + hex("00001000") + std::string(16, '\xFF'); }

// A packet from the device: header, checksum over it with the token in place, encrypted JSON.
std::string miio_packet(const std::string& json) {
    MiioKeys keys;
    std::string payload = aes_128_cbc(true, keys.key, keys.iv, json);
    // The length counts the 32 header bytes too, high byte first: a 25-byte JSON text enciphers to
    // 32 bytes, so the field is 00 40. The token fills the checksum's place only while the MD5 is
    // taken; the packet sent has the digest there.
    std::string header = hex("2131") + char((32 + payload.size()) >> 8) + char((32 + payload.size()) & 0xFF) +
                         hex("00000000 0123ABCD 00001005") + keys.token;
    return header.substr(0, 16) + md5(header + payload) + payload;
}

// Checks a request's header and checksum and returns its decrypted JSON. `answered` is when the
// device sent its clock stamp: the driver moves it on by the whole seconds since.
Json miio_request(const std::string& packet, std::chrono::steady_clock::time_point answered) {
    // Rounded up, so the limit below doesn't fall short of the driver's own whole seconds: after
    // 0.3 s, since is 1 and a stamp up to kStamp + 2 passes.
    const auto since = std::chrono::ceil<std::chrono::seconds>(std::chrono::steady_clock::now() - answered).count();
    MiioKeys keys;
    EXPECT_GT(packet.size(), 32u);
    // EXPECT_GT lets the function go on, so this return is what keeps the field reads below within
    // the packet.
    if (packet.size() <= 32) return nullptr;
    EXPECT_EQ(packet.substr(0, 2), hex("2131"));
    EXPECT_EQ(le16(std::string{packet[3], packet[2]}, 0), packet.size());
    EXPECT_EQ(be32(packet, 4), 0u);
    EXPECT_EQ(be32(packet, 8), 0x0123ABCDu);
    EXPECT_GE(be32(packet, 12), kStamp);
    EXPECT_LE(be32(packet, 12), kStamp + since + 1);  // a second more for the clocks' millisecond steps
    std::string payload = packet.substr(32);
    EXPECT_EQ(packet.substr(16, 16), md5(packet.substr(0, 16) + keys.token + payload)) << "checksum";
    return Json::parse(aes_128_cbc(false, keys.key, keys.iv, payload));
}

struct MiioRow {
    std::string driver;
    std::string first_method;
    std::vector<std::pair<std::string, Json>> calls;
    std::vector<Json> sent;  // method and params of each call's request
    std::string failure_log;
};

class Miio : public testing::TestWithParam<MiioRow> {};

// Plays one whole session for each driver: silence, which must bring a second hello; the
// handshake; the request the driver makes unasked; one request per call; then a good reply and a
// garbled one.
TEST_P(Miio, HandshakeRequestsAndReplies) {
    const MiioRow& row = GetParam();
    FastClock fast(50);  // hello every 2 s comes every 40 ms
    UdpPeer device;
    RunningDriver driver(row.driver, udp_config(device.port(), {{"token", kTokenHex}}));
    auto hello = device.receive();
    ASSERT_TRUE(hello);
    EXPECT_EQ(hello->first, kHello);
    auto again = device.receive();  // no answer yet: hello again
    ASSERT_TRUE(again);
    EXPECT_EQ(again->first, kHello);

    const auto answered = std::chrono::steady_clock::now();
    device.send_to(handshake_reply(), hello->second);
    ASSERT_TRUE(driver.events.wait_log("miIO handshake complete"));
    std::optional<std::pair<std::string, udp::endpoint>> first;
    do first = device.receive();  // a hello may have left before the answer came
    while (first && first->first == kHello);
    ASSERT_TRUE(first);
    // The driver sends this request by itself once the handshake is complete. It takes id 1, so
    // the calls below are numbered from 2.
    EXPECT_EQ(miio_request(first->first, answered), (Json{{"id", 1}, {"method", row.first_method}, {"params", Json::array()}}));

    for (std::size_t i = 0; i < row.calls.size(); ++i) {
        SCOPED_TRACE(row.calls[i].first);
        ASSERT_TRUE(driver.call(row.calls[i].first, row.calls[i].second).ok);
        auto got = device.receive();
        ASSERT_TRUE(got);
        Json expected = row.sent[i];
        expected["id"] = int(i) + 2;
        Json request = miio_request(got->first, answered);
        EXPECT_EQ(request, (Json{{"id", expected["id"]}, {"method", expected["method"]}, {"params", expected["params"]}}));
    }

    device.send_to(handshake_reply(), hello->second);  // a bare header now carries nothing
    device.send_to(miio_packet(std::string(R"({"id":1,"result":["ok"]})") + '\0'), hello->second);  // some firmware ends with NUL
    ASSERT_TRUE(driver.events.wait([](auto& events) { return !test::emitted(events, "response").empty(); }));
    EXPECT_EQ(driver.events.emitted("response").front().params.value_or(nullptr), (Json{{"result", {"ok"}}}));
    // The bare header went out before the reply, so a single response shows that it raised none of
    // its own.
    EXPECT_EQ(driver.events.emitted("response").size(), 1u);

    std::string garbled = miio_packet(R"({"id":2,"result":[]})");
    // Changing the last cipher byte leaves the header and the length intact, but the checksum no
    // longer fits and the last block deciphers to something else.
    garbled.back() ^= 0x55;
    device.send_to(garbled, hello->second);
    EXPECT_TRUE(driver.events.wait_log(row.failure_log));
    expect_never_shown(driver.events, kTokenHex);
}

// For xiaomi-miio, brightness 150 is limited to 100 and 33.5 rounded to 34, and params that don't
// parse as JSON go out as an empty array while the call still succeeds. The last argument names
// the cases, because GoogleTest allows only letters, digits and underscores in such names and
// "xiaomi-miio" has a hyphen.
INSTANTIATE_TEST_SUITE_P(
    Drivers, Miio,
    testing::Values(
        MiioRow{"xiaomi-miio",
                "miIO.info",
                {{"turnOn", {}},
                 {"turnOff", {}},
                 {"setBrightness", {{"value", 150}}},
                 {"setBrightness", {{"value", 33.5}}},
                 {"call", {{"method", "get_prop"}, {"params", R"(["power","bright"])"}}},
                 {"call", {{"method", "get_prop"}, {"params", "[not json"}}}},
                {{{"method", "set_power"}, {"params", {"on"}}},
                 {{"method", "set_power"}, {"params", {"off"}}},
                 {{"method", "set_bright"}, {"params", {100}}},
                 {{"method", "set_bright"}, {"params", {34}}},
                 {{"method", "get_prop"}, {"params", {"power", "bright"}}},
                 {{"method", "get_prop"}, {"params", Json::array()}}},
                "[xiaomi-miio] Failed to decode miIO response: "},
        MiioRow{"roborock",
                "get_status",
                {{"start", {}}, {"pause", {}}, {"stop", {}}, {"dock", {}}},
                {{{"method", "app_start"}, {"params", Json::array()}},
                 {{"method", "app_pause"}, {"params", Json::array()}},
                 {{"method", "app_stop"}, {"params", Json::array()}},
                 {{"method", "app_charge"}, {"params", Json::array()}}},
                "[roborock] Failed to decode Roborock response: "}),
    [](const auto& info) { return info.param.driver == "roborock" ? std::string("roborock") : std::string("xiaomi"); });

TEST(MiioToken, AnotherLengthSendsHellosButNoRequest) {
    FastClock fast(50);
    UdpPeer device;
    RunningDriver driver("xiaomi-miio", udp_config(device.port(), {{"token", "00112233"}}));
    auto hello = device.receive();
    ASSERT_TRUE(hello);
    // The call reports success even with no session, so whether a request left can be seen only at
    // the peer.
    ASSERT_TRUE(driver.call("turnOn").ok);
    // Until the device answers, the driver keeps saying hello and nothing else.
    for (int i = 0; i < 3; ++i) {
        auto got = device.receive();
        ASSERT_TRUE(got);
        EXPECT_EQ(got->first, kHello);
    }
}

TEST(Roborock, StatusSetsTheRobotStates) {
    UdpPeer device;
    RunningDriver driver("roborock", udp_config(device.port(), {{"token", kTokenHex}}));
    auto hello = device.receive();
    ASSERT_TRUE(hello);
    device.send_to(handshake_reply(), hello->second);
    // With no FastClock in this test the second hello is 2 s off, so the packet read right after
    // the handshake reply is taken as the status request without a look at its content.
    ASSERT_TRUE(device.receive());  // get_status
    device.send_to(miio_packet(R"({"id":1,"result":[{"state":8,"battery":97,"fan_power":102}]})"), hello->second);
    EXPECT_TRUE(driver.events.wait_state("robot.state", std::nullopt, 8));
    EXPECT_TRUE(driver.events.wait_state("robot.batteryPercent", std::nullopt, 97));
}

// ---- Broadlink

const std::string kDefaultKey = hex("097628343fe99e23765c1513accf8b02");
const std::string kDefaultIv = hex("a4f19c03be7d2861f0c5d93e7a1b4c02");
const std::string kSessionKey = hex("0f0e0d0c0b0a09080706050403020100");
const std::string kDeviceId = hex("A1B2C3D4");

// Fills up to whole AES blocks: 7 bytes become 16. Nothing records the true length, so whoever
// deciphers the payload sees the zeros as part of it.
std::string zero_filled(std::string bytes) {
    bytes.resize((bytes.size() + 15) / 16 * 16, '\0');
    return bytes;
}

// What the blaster sends: a header naming the command, the payload under the key.
std::string broadlink_reply(int command, const std::string& key, const std::string& plain) {
    // Only the command is set. The checksum and the rest of the header stay zero, and the driver
    // takes such replies all the same.
    std::string header(0x38, '\0');
    header[0x26] = char(command);
    return header + aes_128_cbc(true, key, kDefaultIv, zero_filled(plain), false);
}

struct BroadlinkPacket {
    unsigned command = 0, counter = 0;
    std::string device_id, payload;
};

// Checks a packet's fixed fields and checksum; returns what varies and the decrypted payload.
BroadlinkPacket read_packet(const std::string& packet, const std::string& key) {
    BroadlinkPacket out;
    EXPECT_GT(packet.size(), 0x38u);
    if (packet.size() <= 0x38) return out;
    EXPECT_EQ(le16(packet, 0x00), 0x5AA5u);
    EXPECT_EQ(le16(packet, 0x24), 10002u) << "device type";
    EXPECT_EQ(packet.substr(0x2A, 6), std::string(6, '\0')) << "MAC address";
    // The sum starts at 0xBEAF, runs over the header and the still enciphered payload, and leaves
    // out its own two bytes. Only the low 16 bits are stored.
    unsigned sum = 0xBEAF;
    for (std::size_t i = 0; i < packet.size(); ++i)
        if (i != 0x20 && i != 0x21) sum += static_cast<unsigned char>(packet[i]);
    EXPECT_EQ(le16(packet, 0x20), sum & 0xFFFF) << "checksum";
    std::string others = packet.substr(0, 0x38);
    // The offsets blanked here are the fields checked above or returned below. What is left must
    // be zero, so a header byte set where none belongs is caught.
    for (std::size_t at : {0x00, 0x01, 0x20, 0x21, 0x24, 0x25, 0x26, 0x27, 0x28, 0x29, 0x30, 0x31, 0x32, 0x33}) others[at] = '\0';
    EXPECT_EQ(others, std::string(0x38, '\0')) << "every other header byte is zero";
    out.command = le16(packet, 0x26);
    out.counter = le16(packet, 0x28);
    out.device_id = packet.substr(0x30, 4);
    out.payload = aes_128_cbc(false, key, kDefaultIv, packet.substr(0x38), false);
    return out;
}

std::string authentication_payload() {
    // 0x50 is five whole AES blocks, so the deciphered payload carries no fill and can be compared
    // as it is.
    std::string payload(0x50, '\0');
    for (int i = 0x04; i <= 0x0F; ++i) payload[i] = 0x31;
    payload[0x1E] = 0x01;
    payload[0x2D] = 0x01;
    payload.replace(0x30, 4, "Vorn");
    return payload;
}

// One session from start to end: authentication under the default key, refusals before and after
// it, the four sending actions under the session key, then learned codes coming back. The counter
// links the parts: it is followed from the first packet on, so a packet sent where none should be
// shows up as a gap.
TEST(Broadlink, AuthenticatesSendsCodesAndLearns) {
    UdpPeer blaster;
    // Spaces between the digits are allowed. The code "broken" is refused later because its three
    // hex digits don't make whole bytes.
    Json settings = {{"storedCodes", {{"tvPower", "26 00 ab"}, {"broken", "26 0"}}}};
    RunningDriver driver("broadlink", udp_config(blaster.port(), settings));
    auto hello = blaster.receive();
    ASSERT_TRUE(hello);
    auto auth = read_packet(hello->first, kDefaultKey);
    EXPECT_EQ(auth.command, 0x65u);
    EXPECT_EQ(auth.device_id, std::string(4, '\0'));
    EXPECT_EQ(auth.payload, authentication_payload());
    unsigned counter = auth.counter;

    // The call itself succeeds and the refusal is only logged. That no packet left is confirmed by
    // the counter of the next one.
    ASSERT_TRUE(driver.call("sendRawHex", {{"hex", "2600"}}).ok);
    EXPECT_TRUE(driver.events.wait_log("[broadlink] Not authenticated yet - cannot send code"));

    // The payload is 4 bytes of device id and 16 of session key, filled to 32. It comes under the
    // default key, the only one the driver has at this point.
    blaster.send_to(broadlink_reply(0xE9, kDefaultKey, kDeviceId + kSessionKey), hello->second);
    ASSERT_TRUE(driver.events.wait_log("[broadlink] Broadlink authenticated"));
    ASSERT_TRUE(driver.events.wait([](auto& events) { return test::emitted(events, "authenticated").size() == 1; }));

    ASSERT_TRUE(driver.call("sendCode", {{"name", "nope"}}).ok);
    EXPECT_TRUE(driver.events.wait_log("[broadlink] No stored code named \"nope\""));

    // The first payload byte tells the actions apart: 02 sends the code that follows, 03 starts
    // learning and 04 reads the result. With its four leading bytes, "26 00 ab" makes 7 bytes,
    // which arrive filled to 16.
    const std::vector<std::tuple<std::string, Json, std::string>> calls = {
        {"sendCode", {{"name", "tvPower"}}, hex("02000000 2600ab")},
        {"sendRawHex", {{"hex", "26 00 0d 05"}}, hex("02000000 26000d05")},
        {"enterLearning", {}, hex("03000000")},
        {"readLearned", {}, hex("04000000")}};
    for (auto& [action, params, payload] : calls) {
        SCOPED_TRACE(action);
        ASSERT_TRUE(driver.call(action, params).ok);
        auto got = blaster.receive();
        ASSERT_TRUE(got);
        auto packet = read_packet(got->first, kSessionKey);
        EXPECT_EQ(packet.command, 0x6Au);
        EXPECT_EQ(packet.counter, (++counter) & 0xFFFF) << "one step per packet sent";
        EXPECT_EQ(packet.device_id, kDeviceId);
        EXPECT_EQ(packet.payload, zero_filled(payload));
    }

    // Hex that isn't whole byte pairs is refused, not cut short.
    driver.call("sendCode", {{"name", "broken"}});
    ASSERT_TRUE(driver.events.wait_for_error("action:sendCode"));
    driver.call("sendRawHex", {{"hex", "26zz"}});
    ASSERT_TRUE(driver.events.wait_for_error("action:sendRawHex"));

    blaster.send_to(broadlink_reply(0xEE, kSessionKey, hex("04000000 2600abcd")), hello->second);
    // The four leading bytes are dropped from the result, but the fill is not: 04000000 2600abcd
    // is 8 bytes, filled with 8 zeros to 16, and these show as 16 zero digits.
    EXPECT_TRUE(driver.events.wait_state("learned.code", std::nullopt, "2600abcd" + std::string(16, '0')));
    ASSERT_TRUE(driver.events.wait([](auto& events) { return test::emitted(events, "codeLearned").size() == 1; }));
    EXPECT_EQ(driver.events.emitted("codeLearned")[0].params.value_or(nullptr), (Json{{"hex", "2600abcd" + std::string(16, '0')}}));

    // Five bytes aren't a whole AES block, so deciphering fails. Command 0xEF takes the same
    // learned-code path as the 0xEE above.
    blaster.send_to(std::string(0x38, '\0').replace(0x26, 1, 1, char(0xEF)) + "short", hello->second);
    EXPECT_TRUE(driver.events.wait_log("[broadlink] Failed to decode learned code: "));

    // The refused calls sent nothing: the next packet takes the next count.
    ASSERT_TRUE(driver.call("readLearned").ok);
    auto got = blaster.receive();
    ASSERT_TRUE(got);
    EXPECT_EQ(read_packet(got->first, kSessionKey).counter, (++counter) & 0xFFFF);
}

}  // namespace
}  // namespace vorn::drivers_test
