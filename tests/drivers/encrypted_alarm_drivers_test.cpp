// The encrypted alarm panel drivers against scripted devices on loopback: a Paradox IP150 module
// with its panel, and an OmniPro II controller. The devices build and read every frame with the
// tests' own AES, checksums and CRC.
#include <gtest/gtest.h>

#include <string>

#include "tests/drivers/support/driver_harness.hpp"
#include "tests/drivers/support/test_ciphers.hpp"

namespace vorn::drivers_test {
namespace {

std::string bytes_of(std::initializer_list<int> values) {
    std::string out;
    for (int v : values) out += char(v);
    return out;
}

// ---- Paradox IP150

const std::string kModulePassword = "s3cret-pass";
const std::string kSession = hex("00112233445566778899aabbccddeeff");

// The fill makes a 32-byte AES-256 key: the 11 characters of kModulePassword get 21 zeros. Input
// longer than 32 bytes would be cut off.
std::string zero_filled_32(std::string bytes) {
    bytes.resize(32, '\0');
    return bytes;
}

// Rounds up to whole AES blocks of 16: 2 bytes become 16 and 38 become 48, while an empty payload
// or one of exactly 32 bytes stays as it is.
std::string ee_padded(std::string payload) {
    payload.resize((payload.size() + 15) / 16 * 16, '\xEE');
    return payload;
}

// A frame as the module's protocol lays it out; `key` empty: not encrypted.
std::string ip150_frame(int type, int command, const std::string& payload, const std::string& key) {
    std::string body = key.empty() ? ee_padded(payload) : aes_ecb(true, key, ee_padded(payload));
    int encrypted = key.empty() ? 0 : 1;
    // These 16 header bytes are never encrypted. The length, low byte first, counts the padded
    // body and not the payload: the 2-byte message 72 72 gives 10 00. The encrypted flag stands at
    // offsets 4 and 9.
    return bytes_of({0xAA, int(body.size() & 0xFF), int(body.size() >> 8), type, encrypted, command, 0, 0, 0, encrypted, 0xEE,
                     0xEE, 0, 0, 0, 0}) +
           body;
}

// A message to or from the panel: its bytes, then their sum as one byte.
std::string with_checksum(const std::string& message) {
    int sum = 0;
    for (unsigned char c : message) sum += c;
    return message + char(sum & 0xFF);
}

// Has to stay below kModulePassword, as kPanelKey has to stay below kSession: globals in one
// source file are initialised from top to bottom.
const std::string kModuleKey = zero_filled_32(kModulePassword);
const std::string kPanelKey = zero_filled_32(kSession);  // the 16 session bytes widened for AES-256

// The device must be declared before the driver: members are initialised in that order, and the
// driver's configuration needs the port the device listens on.
struct Ip150 {
    TcpDevice device;
    RunningDriver driver;
    explicit Ip150(Json settings) : driver("paradox", tcp_config(device.port(), std::move(settings))) {
        EXPECT_TRUE(device.accept());
        EXPECT_TRUE(driver.wait_connected());
    }
    // The connect request, and the module's answer with the session key.
    void open_session() {
        EXPECT_TRUE(device.wait_received(ip150_frame(3, 0xF0, kModuleKey, kModuleKey)));
        device.clear_received();
        // Status byte 0x00 and the 16 session bytes, 17 in all, padded to 32. This answer is still
        // under the module key; panel messages after it use the session key.
        device.send(ip150_frame(1, 0xF0, bytes_of({0x00}) + kSession, kModuleKey));
        EXPECT_TRUE(driver.events.wait_log("[paradox] IP150 session established"));
        // The driver goes on unprompted with two frames, in this order: a plain 0xF2, then its
        // first panel message under the session key.
        EXPECT_TRUE(device.wait_received(ip150_frame(3, 0xF2, "", "") + ip150_frame(4, 0x00, with_checksum(bytes_of({0x72})), kPanelKey)));
        device.clear_received();
    }
    void panel_says(const std::string& message) { device.send(ip150_frame(2, 0x00, message, kPanelKey)); }
};

TEST(Paradox, SessionLoginAndPanelActions) {
    Ip150 module({{"modulePassword", kModulePassword}, {"pcPassword", "12ab"}});
    module.open_session();
    module.panel_says(bytes_of({0x72, 0x00}));
    // The driver's next step after the panel's 0x72 reply. The PC password's four digits are
    // packed two to a byte, so "12ab" lands as 0x12 0xAB at offsets 5 and 6.
    std::string initialize(37, '\0');
    initialize[5] = 0x12;
    initialize[6] = char(0xAB);
    EXPECT_TRUE(module.device.wait_received(ip150_frame(4, 0x00, with_checksum(initialize), kPanelKey)));
    module.device.clear_received();
    module.panel_says(bytes_of({0x10, 0x00, 0x01}));
    EXPECT_TRUE(module.driver.events.wait_log("[paradox] Logged into panel"));
    EXPECT_TRUE(module.driver.events.wait([](auto& events) { return test::emitted(events, "connected").size() == 1; }));

    // Partitions count from 0 on the wire: 2 goes out as 0x01 and the text "8" as 0x07. A missing
    // partition and a partition of 0 both end as 0x00, the first one.
    const std::vector<std::tuple<std::string, Json, int, int>> actions = {
        {"disarm", {{"partition", 1}}, 0x05, 0x00}, {"armAway", {{"partition", 2}}, 0x04, 0x01}, {"armStay", {}, 0x01, 0x00},
        {"disarm", {{"partition", 0}}, 0x05, 0x00}, {"armAway", {{"partition", "8"}}, 0x04, 0x07}};
    for (auto& [action, params, code, partition] : actions) {
        SCOPED_TRACE(action);
        ASSERT_TRUE(module.driver.call(action, params).ok);
        std::string message(35, '\0');
        message[0] = 0x40;
        message[2] = char(code);
        message[3] = char(partition);
        EXPECT_TRUE(module.device.wait_received(ip150_frame(4, 0x00, with_checksum(message), kPanelKey)));
        module.device.clear_received();
    }

    // Bytes out of step before a frame are dropped one at a time; keep-alives are answered.
    module.device.send("\x01\xAA\x02garbage" + ip150_frame(1, 0xF2, "", ""));
    // The stray bytes hold a 0xAA of their own, followed by 0x02 and 'g', which would read as a
    // length of 26370. The answer can only come if the driver doesn't wait for that many bytes.
    EXPECT_TRUE(module.device.wait_received(ip150_frame(3, 0xF3, "", "")));
    module.device.clear_received();
    module.device.send(ip150_frame(1, 0xF3, "", ""));
    EXPECT_TRUE(module.device.wait_received(ip150_frame(3, 0xF8, "", "")));
    expect_never_shown(module.driver.events, kModulePassword);
    expect_never_shown(module.driver.events, "12ab");
}

// A login can be refused at two points: by the module, with a non-zero status to the connect
// request, and by the panel, with 0x70 after the initialise message. Each block has its own device
// and driver, so one loginFailed event is expected in each.
TEST(Paradox, RefusalsEmitLoginFailed) {
    {
        Ip150 module(Json::object());  // the module's default password
        ASSERT_TRUE(module.device.wait_received(ip150_frame(3, 0xF0, zero_filled_32("kimbert"), zero_filled_32("kimbert"))));
        module.device.send(ip150_frame(1, 0xF0, bytes_of({0x01}), zero_filled_32("kimbert")));
        EXPECT_TRUE(module.driver.events.wait_log("[paradox] IP150 login failed (status 1)"));
        EXPECT_TRUE(module.driver.events.wait([](auto& events) { return test::emitted(events, "loginFailed").size() == 1; }));
    }
    {
        Ip150 module({{"modulePassword", kModulePassword}, {"pcPassword", "7"}});
        module.open_session();
        module.panel_says(bytes_of({0x72}));
        std::string initialize(37, '\0');
        initialize[6] = 0x07;  // "0007"
        EXPECT_TRUE(module.device.wait_received(ip150_frame(4, 0x00, with_checksum(initialize), kPanelKey)));
        module.panel_says(bytes_of({0x70, 0x00}));
        EXPECT_TRUE(module.driver.events.wait_log("[paradox] Panel login rejected (wrong PC Password?)"));
        EXPECT_TRUE(module.driver.events.wait([](auto& events) { return test::emitted(events, "loginFailed").size() == 1; }));
    }
}

// ---- HAI OmniLink II

// CRC-16/ARC, checked against the catalogue value for "123456789".
unsigned crc16_arc(const std::string& bytes) {
    unsigned crc = 0;
    for (unsigned char c : bytes) {
        crc ^= c;
        for (int i = 0; i < 8; ++i) crc = (crc >> 1) ^ ((crc & 1) ? 0xA001 : 0);
    }
    return crc & 0xFFFF;
}

std::string omni_packet(int sequence, int type, const std::string& data) {
    return bytes_of({sequence >> 8, sequence & 0xFF, type, 0}) + data;
}

// The inner frame of a data packet: 0x21, length, message type, payload, CRC low byte first;
// zero-filled, the sequence number mixed into each block, enciphered.
std::string omni_data(int sequence, const std::string& key, int message_type, const std::string& payload) {
    std::string frame = bytes_of({0x21, int(payload.size() + 2), message_type}) + payload;
    unsigned crc = crc16_arc(frame);
    frame += bytes_of({int(crc & 0xFF), int(crc >> 8)});
    frame.resize((frame.size() + 15) / 16 * 16, '\0');
    // The mixing comes after the CRC, which therefore covers the unmixed bytes. With sequence 3
    // the first byte of each block is unchanged and the second is XORed with 3.
    for (std::size_t i = 0; i < frame.size(); i += 16) {
        frame[i] ^= char(sequence >> 8);
        frame[i + 1] ^= char(sequence & 0xFF);
    }
    return omni_packet(sequence, 32, aes_ecb(true, key, frame));
}

TEST(HaiOmniLink, SecureSessionAndArming) {
    ASSERT_EQ(crc16_arc("123456789"), 0xBB3Du);
    TcpDevice device;
    // 20 hex digits: completed with "0" to 32.
    RunningDriver driver("hai-omnilink", tcp_config(device.port(), {{"key", "0123456789abcdef0123"}, {"codeNumber", 7}}));
    ASSERT_TRUE(device.accept());
    EXPECT_TRUE(device.wait_received(omni_packet(1, 1, "")));
    device.clear_received();

    const std::string session_id = hex("1122334455");
    device.send(omni_packet(1, 2, hex("0001") + session_id));
    std::string key = hex("0123456789abcdef0123000000000000");
    // The session key is the configured key with the session id XORed into its last five bytes.
    // Those are zeros from the completion here, so the key ends in 11 22 33 44 55.
    for (int i = 0; i < 5; ++i) key[11 + i] ^= session_id[i];
    // The driver shows that it has the key by sending the session id back enciphered, filled with
    // 11 zeros to one block. Unlike in data packets, no sequence number is mixed in.
    EXPECT_TRUE(device.wait_received(omni_packet(2, 3, aes_ecb(true, key, session_id + std::string(11, '\0')))));
    device.clear_received();
    device.send(omni_packet(2, 4, ""));
    EXPECT_TRUE(driver.events.wait_log("[hai-omnilink] OmniLink II session established"));
    EXPECT_TRUE(driver.events.wait([](auto& events) { return test::emitted(events, "connected").size() == 1; }));

    const std::vector<std::tuple<std::string, Json, std::string>> actions = {
        {"armAway", {{"area", 2}}, bytes_of({0x33, 7, 0, 2})},
        {"disarm", {}, bytes_of({0x30, 7, 0, 1})},
        {"armNight", {{"area", 3}}, bytes_of({0x32, 7, 0, 3})},
        {"armDay", {{"area", "1"}}, bytes_of({0x31, 7, 0, 1})}};
    int sequence = 3;
    for (auto& [action, params, payload] : actions) {
        SCOPED_TRACE(action);
        ASSERT_TRUE(driver.call(action, params).ok);
        EXPECT_TRUE(device.wait_received(omni_data(sequence++, key, 0x14, payload)));
        device.clear_received();
    }
    driver.call("armAway", {{"area", 300}});
    EXPECT_TRUE(driver.events.wait_for_error("action:armAway"));

    // The controller's own data packets are read in step, whatever they hold.
    device.send(omni_data(1, key, 0x15, bytes_of({1, 2, 3})) + omni_packet(2, 32, std::string(20, 'x')));
    ASSERT_TRUE(driver.call("disarm").ok);
    // The session requests took sequence 1 and 2 and the four actions 3 to 6. Finding 7 here also
    // shows that the refused area 300 used no number and that the controller's packets don't move
    // the driver's count.
    EXPECT_TRUE(device.wait_received(omni_data(sequence, key, 0x14, bytes_of({0x30, 7, 0, 1}))));
    expect_never_shown(driver.events, "0123456789abcdef0123");
}

}  // namespace
}  // namespace vorn::drivers_test
