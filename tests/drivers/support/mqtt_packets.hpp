// MQTT 3.1.1 packets as bytes, for the tests of the MQTT drivers: what a driver must write, and
// what a broker (real or played by the test) sends it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace vorn::drivers_test {

// A UTF-8 string with its byte count in front, 2 bytes big-endian.
inline std::string mqtt_string(const std::string& text) {
    return std::string{char(text.size() >> 8), char(text.size() & 0xFF)} + text;
}

// 7 bits a byte, least significant first, the top bit set on all but the last.
inline std::string mqtt_remaining_length(std::size_t length) {
    std::string out;
    do {
        char digit = char(length % 128);
        length /= 128;
        if (length > 0) digit = char(digit | 0x80);
        out += digit;
    } while (length > 0);
    return out;
}

inline std::string mqtt_packet(std::uint8_t first, const std::string& body) {
    return std::string(1, char(first)) + mqtt_remaining_length(body.size()) + body;
}

struct MqttLogin {
    std::string user;
    std::string password;
};

// CONNECT with a clean session and a keep-alive of 60 s; with a login, user name and password too.
inline std::string mqtt_connect(const std::string& client_id, const std::optional<MqttLogin>& login = std::nullopt) {
    std::string body = mqtt_string("MQTT") + '\x04' + char(login ? 0xC2 : 0x02) + std::string("\x00\x3C", 2);
    body += mqtt_string(client_id);
    if (login) body += mqtt_string(login->user) + mqtt_string(login->password);
    return mqtt_packet(0x10, body);
}

inline std::string mqtt_subscribe(std::uint16_t packet_id, const std::string& filter) {
    return mqtt_packet(0x82, std::string{char(packet_id >> 8), char(packet_id & 0xFF)} + mqtt_string(filter) + '\0');
}

// PUBLISH at QoS 0; `retain` keeps it on a broker for later subscribers.
inline std::string mqtt_publish(const std::string& topic, const std::string& payload, bool retain = false) {
    return mqtt_packet(retain ? 0x31 : 0x30, mqtt_string(topic) + payload);
}

inline std::string mqtt_connack(std::uint8_t code = 0) { return std::string{'\x20', '\x02', '\x00', char(code)}; }

inline const std::string kMqttPingreq("\xC0\x00", 2);
inline const std::string kMqttPingresp("\xD0\x00", 2);

}  // namespace vorn::drivers_test
