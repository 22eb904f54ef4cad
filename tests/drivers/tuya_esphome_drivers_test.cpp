// The Tuya local and ESPHome native drivers against scripted devices on loopback: the devices
// frame, encrypt and encode every message with the tests' own code (AES, CRC-32, protobuf).
#include <gtest/gtest.h>

#include <boost/crc.hpp>

#include <chrono>
#include <string>

#include "tests/drivers/support/driver_harness.hpp"
#include "tests/drivers/support/test_ciphers.hpp"

namespace vorn::drivers_test {
namespace {

// Plays the device side of two protocols against running drivers and checks both directions. Small
// builders turn numbers, fields and JSON into wire bytes. A test listens on a loopback port,
// starts a driver there and accepts its connection before exchanging anything, then compares the
// bytes the driver sends and the states, events and logs it reports. TuyaReader takes the
// encrypted packets apart, while ESPHome messages are matched as bytes against frames built here.
std::string be32(std::uint32_t v) { return {char(v >> 24), char(v >> 16), char(v >> 8), char(v)}; }
// Needs four bytes from `at` on. Each goes through uint8_t because char may be signed: 0xAA would
// otherwise widen to 0xFFFFFFAA and overwrite the higher bytes.
std::uint32_t read_be32(const std::string& s, std::size_t at) {
    return std::uint32_t(std::uint8_t(s[at])) << 24 | std::uint8_t(s[at + 1]) << 16 | std::uint8_t(s[at + 2]) << 8 |
           std::uint8_t(s[at + 3]);
}

// ---- Tuya 3.3

const std::string kLocalKey = "0123456789abcdef";
// 3 characters and 12 zero bytes make 15, the count TuyaReader strips before decrypting. The zeros
// need an explicit length because a plain literal would end at the first one.
const std::string kVersionHeader = std::string("3.3") + std::string(12, '\0');

// Adds 1 to 16 bytes, each holding the number added, so the last byte tells how many to remove.
// "{}" gets 14 bytes of value 14; a text of exactly 16 bytes gets a whole extra block.
std::string pkcs7(std::string text) {
    std::size_t pad = 16 - text.size() % 16;
    return text + std::string(pad, char(pad));
}

std::uint32_t crc32_of(const std::string& bytes) {
    boost::crc_32_type crc;
    crc.process_bytes(bytes.data(), bytes.size());
    return crc.checksum();
}

// The length field counts the payload plus 8 for the CRC and the end marker, but not the 16 bytes
// before the payload. A 31-byte payload gives length 39 and a packet of 55 bytes. The CRC covers
// everything ahead of it, prefix included.
std::string tuya_packet(std::uint32_t sequence, std::uint32_t command, const std::string& payload) {
    std::string body = be32(0x000055AA) + be32(sequence) + be32(command) + be32(payload.size() + 8) + payload;
    return body + be32(crc32_of(body)) + be32(0x0000AA55);
}

// The version header stays in clear in front of the ciphertext; only the padded JSON is encrypted.
// Passing false builds the form whose ciphertext starts right after the 16-byte packet header.
std::string tuya_reply(std::uint32_t command, const std::string& json, bool with_version = true) {
    std::string encrypted = aes_ecb(true, kLocalKey, pkcs7(json));
    return tuya_packet(0, command, with_version ? kVersionHeader + encrypted : encrypted);
}

// One packet as the driver sent it, with its payload already decrypted and parsed.
struct TuyaPacket {
    std::uint32_t sequence, command;
    Json json;
};

// Takes the driver's packets off what the device received, checking frame, CRC and version
// header; heartbeats are left out unless asked for.
class TuyaReader {
public:
    // Holds a reference, so the device must outlive the reader.
    explicit TuyaReader(TcpDevice& device) : device_(device) {}
    // Gives nullopt when no whole packet arrives within five seconds. The deadline starts afresh
    // for each packet, so a skipped heartbeat does not use up the wait for the one after it.
    std::optional<TuyaPacket> next(bool heartbeats = false) {
        for (;;) {
            auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
            while (!whole_packet()) {
                if (std::chrono::steady_clock::now() > until) return std::nullopt;
                // Asks for one byte more than is there now, in short slices, so that the deadline
                // is looked at again between them.
                device_.wait_received_count(device_.received().size() + 1, std::chrono::milliseconds(50));
            }
            // The reader leaves the device's buffer as it is and remembers its own place in it.
            // Clearing the received bytes while a reader is in use would leave taken_ pointing
            // past the data.
            std::string bytes = device_.received().substr(taken_);
            std::uint32_t length = read_be32(bytes, 12);
            std::string packet = bytes.substr(0, 16 + length);
            taken_ += packet.size();
            EXPECT_EQ(read_be32(packet, 0), 0x000055AAu);
            // The CRC sits 8 bytes before the packet's end: with length 39 it is at offset 47 and
            // covers bytes 0 to 46.
            EXPECT_EQ(read_be32(packet, 16 + length - 8), crc32_of(packet.substr(0, 16 + length - 8))) << "CRC";
            EXPECT_EQ(read_be32(packet, 16 + length - 4), 0x0000AA55u);
            std::string payload = packet.substr(16, length - 8);
            EXPECT_EQ(payload.substr(0, 15), kVersionHeader);
            std::string plain = aes_ecb(false, kLocalKey, payload.substr(15));
            // Drops the padding: its last byte is its own length.
            plain.resize(plain.size() - std::uint8_t(plain.back()));
            TuyaPacket got{read_be32(packet, 4), read_be32(packet, 8), Json::parse(plain)};
            if (heartbeats || got.command != 9) return got;
        }
    }

private:
    // The order of the two tests matters: the length at offset 12 may be read only once the 16
    // header bytes are there.
    bool whole_packet() {
        std::string bytes = device_.received();
        return bytes.size() >= taken_ + 16 && bytes.size() >= taken_ + 16 + read_be32(bytes, taken_ + 12);
    }
    TcpDevice& device_;
    // Bytes of the device's buffer already handed out or skipped; it points at the start of the
    // next packet.
    std::size_t taken_ = 0;
};

Json tuya_settings() { return {{"deviceId", "bf0102"}, {"localKey", kLocalKey}}; }

long unix_seconds_now() {
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

TEST(TuyaLocal, QueriesControlsAndReadsStatus) {
    TcpDevice device;
    const long before = unix_seconds_now();  // the query's stamp is taken between these two
    RunningDriver driver("tuya-local", tcp_config(device.port(), tuya_settings()));
    ASSERT_TRUE(device.accept());
    TuyaReader reader(device);
    auto query = reader.next();
    ASSERT_TRUE(query);
    EXPECT_EQ(query->sequence, 0u);
    EXPECT_EQ(query->command, 10u);
    EXPECT_EQ(query->json["devId"], "bf0102");
    EXPECT_EQ(query->json["uid"], "bf0102");
    // The stamp must travel as a JSON string: get<std::string>() throws on a number, which fails
    // the test.
    long t = std::stol(query->json["t"].get<std::string>());
    const long after = unix_seconds_now();
    EXPECT_GE(t, before);
    EXPECT_LE(t, after);

    // Each row holds an action, its parameters and the data points expected on the wire.
    // Brightness 1500 is held to 1000. A setDp value that reads as JSON is sent as that JSON, so
    // "true" becomes a boolean and the object text an object, while "white" stays a string.
    const std::vector<std::tuple<std::string, Json, Json>> calls = {
        {"turnOn", {}, {{"1", true}}},
        {"turnOff", {}, {{"1", false}}},
        {"setBrightness", {{"value", 1500}}, {{"2", 1000}}},
        {"setDp", {{"dp", "20"}, {"value", "true"}}, {{"20", true}}},
        {"setDp", {{"dp", "20"}, {"value", "white"}}, {{"20", "white"}}},
        {"setDp", {{"dp", "21"}, {"value", "{\"h\":10}"}}, {{"21", {{"h", 10}}}}}};
    // The query took number 0. Heartbeats draw on the same counter, so one sent between these
    // calls would shift the numbers expected here.
    std::uint32_t sequence = 1;
    for (auto& [action, params, dps] : calls) {
        SCOPED_TRACE(action + " " + params.dump());
        ASSERT_TRUE(driver.call(action, params).ok);
        auto got = reader.next();
        ASSERT_TRUE(got);
        EXPECT_EQ(got->sequence, sequence++);
        EXPECT_EQ(got->command, 7u);
        EXPECT_EQ(got->json["dps"], dps);
        EXPECT_EQ(got->json["devId"], "bf0102");
    }

    // Garbage before a prefix, two packets in one block, then one split over two blocks, one of
    // them without the version header.
    std::string split = tuya_reply(10, R"({"devId":"bf0102","dps":{"1":true,"2":10}})", false);
    device.send("\x01\x02\x00\x00\x55" + tuya_reply(8, R"({"dps":{"1":false,"2":500}})") + tuya_reply(9, "{}"));
    EXPECT_TRUE(driver.events.wait_state("power.on", std::nullopt, false));
    EXPECT_TRUE(driver.events.wait_state("power.brightness", std::nullopt, 500));
    // The first block ends 4 bytes into the ciphertext: the driver already has the full 16-byte
    // header and its length, and must keep what it has until the rest arrives.
    device.send_blocks({split.substr(0, 20), split.substr(20)});
    EXPECT_TRUE(driver.events.wait_state("power.on", std::nullopt, true));
    EXPECT_TRUE(driver.events.wait_state("power.brightness", std::nullopt, 10));
    // Three packets were sent but two events are expected: the "{}" reply has no data points to
    // report.
    ASSERT_TRUE(driver.events.wait([](auto& events) { return test::emitted(events, "statusUpdate").size() == 2; }));
    EXPECT_EQ(driver.events.emitted("statusUpdate")[0].params.value_or(nullptr), (Json{{"dps", {{"1", false}, {"2", 500}}}}));

    // Prefix, length, CRC and version header are right and the 16 bytes make a whole cipher block,
    // so the packet gets as far as decoding and fails there.
    device.send(tuya_packet(0, 8, kVersionHeader + std::string(16, 'x')));
    EXPECT_TRUE(driver.events.wait_log("[tuya-local] Failed to decode Tuya packet: "));
    // A length no device sends is not waited for: the next packet still gets through.
    device.send(be32(0x000055AA) + be32(0) + be32(8) + be32(0x7FFFFFF0) + tuya_reply(8, R"({"dps":{"1":false}})"));
    EXPECT_TRUE(driver.events.wait_state("power.on", std::nullopt, false));
    // Checked last so that it covers the events of the whole test, the failed decode among them.
    expect_never_shown(driver.events, kLocalKey);
}

TEST(TuyaLocal, HeartbeatAndAKeyOfTheWrongLength) {
    {
        // Made before the driver and so destroyed after it: the driver runs on the fast clock for
        // its whole life. The block ends both before the second half starts.
        FastClock fast(100);  // the 6 s heartbeat comes every 60 ms
        TcpDevice device;
        RunningDriver driver("tuya-local", tcp_config(device.port(), tuya_settings()));
        ASSERT_TRUE(device.accept());
        TuyaReader reader(device);
        ASSERT_TRUE(reader.next());  // the query
        // Without true the reader would drop this packet, as it is command 9.
        auto beat = reader.next(true);
        ASSERT_TRUE(beat);
        EXPECT_EQ(beat->command, 9u);
        EXPECT_EQ(beat->sequence, 1u);
        EXPECT_EQ(beat->json, Json::object());
    }
    TcpDevice device;
    RunningDriver driver("tuya-local", tcp_config(device.port(), {{"deviceId", "x"}, {"localKey", "short"}}));
    ASSERT_TRUE(device.accept());
    EXPECT_TRUE(driver.events.wait_log("[tuya-local] The local key must be 16 characters: nothing is sent to the device"));
    // The call still reports success although the driver sends nothing for it.
    ASSERT_TRUE(driver.call("turnOn").ok);
    // An empty buffer proves something only after the driver has had time to act on the call.
    EXPECT_TRUE(driver.wait_settled(device));
    EXPECT_EQ(device.received(), "");
}

// ---- ESPHome native API (plaintext)

std::string varint(std::uint64_t v) {
    std::string out;
    for (; v > 0x7F; v >>= 7) out += char((v & 0x7F) | 0x80);
    return out + char(v);
}

// A zero preamble byte, the payload's length, the type, then the payload. The length leaves out
// the type, so an empty message of type 20 is 00 00 14.
std::string esp_frame(int type, const std::string& payload) { return std::string(1, '\0') + varint(payload.size()) + varint(type) + payload; }
std::string le32(std::uint32_t v) { return {char(v), char(v >> 8), char(v >> 16), char(v >> 24)}; }
// Sends the float's bit pattern, lowest byte first: 1.0f becomes 00 00 80 3F. memcpy reads the
// bits without breaking the aliasing rules.
std::string le_float(float f) {
    std::uint32_t bits;
    std::memcpy(&bits, &f, 4);
    return le32(bits);
}
// The tag is the field number shifted by three, plus the wire type, here 5: field 1 gives 0D. No
// length is written, so `four` must be exactly four bytes.
std::string fixed32_field(int field, const std::string& four) { return varint(field << 3 | 5) + four; }
// Wire type 0: field 2 with value 1 becomes 10 01.
std::string varint_field(int field, std::uint64_t v) { return varint(field << 3) + varint(v); }
// Wire type 2, the text preceded by its length: field 1 with "vorn" becomes 0A 04 and the four
// letters.
std::string text_field(int field, const std::string& t) { return varint(field << 3 | 2) + varint(t.size()) + t; }

const std::uint32_t kEntity = 3925614117u;  // over 2^31: the key is unsigned

TEST(EspHome, HandshakeStatesAndCommands) {
    FastClock fast(100);  // the 15 s ping comes every 150 ms
    TcpDevice device;
    RunningDriver driver("esphome", tcp_config(device.port(), {{"password", "api-pass-9"}, {"entityKey", kEntity}}));
    ASSERT_TRUE(device.accept());
    EXPECT_TRUE(device.wait_received(esp_frame(1, text_field(1, "vorn"))));
    // Cleared before the next message is sent, not after it, since the driver's answer could
    // already be in the buffer by then and be lost.
    device.clear_received();
    device.send(esp_frame(2, text_field(1, "ESPHome v2024") + varint_field(2, 1) + varint_field(3, 9)));
    EXPECT_TRUE(device.wait_received(esp_frame(3, text_field(1, "api-pass-9"))));
    device.clear_received();
    // An empty type 4 message means the password was accepted; the refusal in the next test sets
    // its field 1 to 1.
    device.send(esp_frame(4, ""));
    EXPECT_TRUE(driver.events.wait_log("[esphome] Connected to ESPHome native API"));
    EXPECT_TRUE(device.wait_contains(esp_frame(20, "") + esp_frame(7, "")));  // subscribe, then a ping on the clock
    EXPECT_TRUE(driver.events.wait([](auto& events) { return test::emitted(events, "connected").size() == 1; }));

    // States of another entity are passed over; a field of wire type 1 is skipped.
    device.send(esp_frame(26, fixed32_field(1, le32(7)) + varint_field(2, 1)) +
                esp_frame(24, fixed32_field(1, le32(kEntity)) + varint(9 << 3 | 1) + std::string(8, '\x01') + varint_field(2, 1) +
                                  fixed32_field(3, le_float(0.42f))));
    EXPECT_TRUE(driver.events.wait_state("entity.on", std::nullopt, true));
    // The wire carries a fraction and the state a percentage: 0.42 is reported as 42.
    EXPECT_TRUE(driver.events.wait_state("entity.brightness", std::nullopt, 42));
    device.send(esp_frame(26, fixed32_field(1, le32(kEntity)) + varint_field(2, 0)));
    EXPECT_TRUE(driver.events.wait_state("entity.on", std::nullopt, false));
    // Three state messages were sent, but the one for entity 7 must not raise an event.
    ASSERT_TRUE(driver.events.wait([](auto& events) { return test::emitted(events, "stateChanged").size() == 2; }));
    EXPECT_EQ(driver.events.emitted("stateChanged")[1].params.value_or(nullptr), (Json{{"key", kEntity}, {"state", false}}));

    // Each row ends with the exact frame expected. Percentages become fractions from 0 to 1, so 25
    // is sent as 0.25 and 150 is held to 1.0.
    const std::vector<std::tuple<std::string, Json, std::string>> calls = {
        {"turnOn", {}, esp_frame(33, fixed32_field(1, le32(kEntity)) + varint_field(2, 1))},
        {"turnOff", {}, esp_frame(33, fixed32_field(1, le32(kEntity)) + varint_field(2, 0))},
        {"setBrightness", {{"value", 150}},
         esp_frame(32, fixed32_field(1, le32(kEntity)) + varint_field(2, 1) + varint_field(3, 1) + varint_field(4, 1) +
                           fixed32_field(5, le_float(1.0f)))},
        {"setBrightness", {{"value", 25}},
         esp_frame(32, fixed32_field(1, le32(kEntity)) + varint_field(2, 1) + varint_field(3, 1) + varint_field(4, 1) +
                           fixed32_field(5, le_float(0.25f)))}};
    for (auto& [action, params, frame] : calls) {
        SCOPED_TRACE(action);
        device.clear_received();
        ASSERT_TRUE(driver.call(action, params).ok);
        // Looks for the frame among the received bytes, because pings on the fast clock may land
        // before or after it.
        EXPECT_TRUE(device.wait_contains(frame));
    }
    expect_never_shown(driver.events, "api-pass-9");
}

TEST(EspHome, RejectedPasswordAndUnreadableStreams) {
    {
        TcpDevice device;
        RunningDriver driver("esphome", tcp_config(device.port(), {{"entityKey", 1}}));
        ASSERT_TRUE(device.accept());
        device.send(esp_frame(2, ""));
        // Nothing was cleared since the connection opened, so both messages, type 1 and then type
        // 3, are expected back to back.
        EXPECT_TRUE(device.wait_received(esp_frame(1, text_field(1, "vorn")) + esp_frame(3, text_field(1, ""))));
        device.clear_received();
        device.send(esp_frame(4, varint_field(1, 1)));
        EXPECT_TRUE(driver.events.wait_log("[esphome] ESPHome API rejected the password"));
        // Gives a wrongly sent subscription time to arrive before the buffer is found empty.
        EXPECT_TRUE(driver.wait_settled(device));
        EXPECT_EQ(device.received(), "") << "no subscription after a refusal";
    }
    TcpDevice device;
    RunningDriver driver("esphome", tcp_config(device.port(), {{"entityKey", 1}}));
    ASSERT_TRUE(device.accept());
    // A length no message has is dropped, not waited for; what comes after is read again.
    device.send(std::string("\0\xFF\xFF\xFF\x7F\x1A", 6) + std::string(100, 'x'));
    // Lets the driver deal with the bad bytes on their own, so the good frame comes as a later
    // read.
    ASSERT_TRUE(driver.wait_settled(device));
    device.send(esp_frame(26, fixed32_field(1, le32(1)) + varint_field(2, 1)));
    EXPECT_TRUE(driver.events.wait_state("entity.on", std::nullopt, true));
    EXPECT_TRUE(driver.events.errors().empty());
}

// A message holding a varint longer than ten bytes is skipped whole; the frame after it in the
// same block is read.
TEST(EspHome, AnUnreadableMessageIsSkippedAndTheNextOneRead) {
    TcpDevice device;
    RunningDriver driver("esphome", tcp_config(device.port(), {{"entityKey", 1}}));
    ASSERT_TRUE(device.accept());
    // Field 2 with a value of 12 bytes: eleven that announce another byte, then the last. The
    // frame around it states its true length, which is how the driver can find where the next one
    // starts.
    const std::string too_long = varint(2 << 3) + std::string(11, '\xFF') + '\x01';
    device.send(esp_frame(26, fixed32_field(1, le32(1)) + too_long) + esp_frame(26, fixed32_field(1, le32(1)) + varint_field(2, 1)));
    EXPECT_TRUE(driver.events.wait_state("entity.on", std::nullopt, true));
    EXPECT_TRUE(driver.events.wait_log("[esphome] Unreadable ESPHome message (type 26) skipped"));
    EXPECT_TRUE(driver.wait_settled(device));
    // Both messages name entity 1, and the bad one does so before its broken field. A single event
    // shows that nothing was reported from the half-read message.
    EXPECT_EQ(driver.events.emitted("stateChanged").size(), 1u);
    EXPECT_TRUE(driver.events.errors().empty());
}

// A frame header no frame has (a length over any message, a length or type varint past five
// bytes, or past ten), or bytes where a preamble should be, skip to the next preamble byte; the
// good frame behind them is read, whether it comes in the same write or the bad header is split
// across writes.
TEST(EspHome, ABadHeaderIsSkippedToTheNextFrame) {
    // Ten bytes: 00 07 1A as the header, then 7 of payload.
    const std::string good = esp_frame(26, fixed32_field(1, le32(1)) + varint_field(2, 1));
    // Strings with a zero byte inside need their length given, or they would end at it. After its
    // first byte no bad header holds another zero, so the next one the driver meets is the good
    // frame's preamble. The first row's length reads as 268,435,455.
    const std::vector<std::pair<std::string, std::string>> bad_headers = {
        {"length over any message", std::string("\0\xFF\xFF\xFF\x7F\x1A", 6)},
        {"length varint of six bytes", std::string("\0\xFF\xFF\xFF\xFF\xFF\x01\x1A", 8)},
        {"length varint of eleven bytes", std::string(1, '\0') + std::string(10, '\xFF') + "\x01\x1A"},
        {"type varint of six bytes", std::string("\0\x02\xFF\xFF\xFF\xFF\xFF\x01xx", 10)},
        {"type varint of eleven bytes", std::string("\0\x02", 2) + std::string(10, '\xFF') + "\x01xx"},
        {"bytes where a preamble should be", "\x05\x06\x07\x08\x09"},
    };
    for (auto& [what, header] : bad_headers) {
        for (bool split : {false, true}) {
            SCOPED_TRACE(what + (split ? ", split across writes" : ", in one write"));
            // A fresh device and driver for each of the twelve runs, so a state reported in one
            // cannot satisfy the wait in another.
            TcpDevice device;
            RunningDriver driver("esphome", tcp_config(device.port(), {{"entityKey", 1}}));
            ASSERT_TRUE(device.accept());
            // The first cut falls inside or just before the end of the bad header. The second
            // write finishes it and adds the good frame's three header bytes, leaving its payload
            // for the third, so the driver must resume in both places.
            if (split) device.send_blocks({header.substr(0, 4), header.substr(4) + good.substr(0, 3), good.substr(3)});
            else device.send(header + good);
            EXPECT_TRUE(driver.events.wait_state("entity.on", std::nullopt, true));
            EXPECT_TRUE(driver.events.errors().empty());
        }
    }
}

}  // namespace
}  // namespace vorn::drivers_test
