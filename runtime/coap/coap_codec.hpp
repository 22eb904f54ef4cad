// CoAP messages (RFC 7252, section 3) to and from the bytes of one datagram. Pure functions: no
// state, no I/O.
#pragma once

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <vector>

namespace vorn {

using CoapBytes = std::vector<std::uint8_t>;

enum CoapType : std::uint8_t { kCoapCon = 0, kCoapNon = 1, kCoapAck = 2, kCoapRst = 3 };

// Option numbers the sessions use.
inline constexpr std::uint16_t kCoapObserve = 6;
inline constexpr std::uint16_t kCoapUriPath = 11;
inline constexpr std::uint16_t kCoapContentFormat = 12;
inline constexpr std::uint16_t kCoapUriQuery = 15;
inline constexpr std::uint16_t kCoapBlock2 = 23;

// The longest option value the length field can describe (two extension bytes + 269).
inline constexpr std::size_t kCoapMaxOptionLength = 65535 + 269;

struct CoapOption {
    std::uint16_t number = 0;
    CoapBytes value;
    bool operator==(const CoapOption&) const = default;
};

struct CoapMessage {
    CoapBytes token;
    std::vector<CoapOption> options;
    CoapBytes payload;
    std::uint16_t message_id = 0;
    std::uint8_t type = kCoapCon;
    std::uint8_t code = 0;  // class in the top three bits, detail in the low five (2.05 is 69)
    bool operator==(const CoapMessage&) const = default;
};

// Thrown by the encoder for a message the wire format cannot carry.
class CoapEncodeError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Nothing when the bytes are not a well-formed CoAP message.
std::optional<CoapMessage> decode_coap_message(const std::uint8_t* data, std::size_t size);
inline std::optional<CoapMessage> decode_coap_message(const CoapBytes& bytes) {
    return decode_coap_message(bytes.data(), bytes.size());
}

// Options are written sorted by number (a stable sort: equal numbers keep their order). An option
// value longer than kCoapMaxOptionLength or a token over 8 bytes throws CoapEncodeError instead
// of writing a length the peer would misread.
CoapBytes encode_coap_message(const CoapMessage& message);

// An unsigned option value (Content-Format, Block2, Observe): up to 4 big-endian bytes.
std::uint32_t coap_uint_value(const CoapBytes& value);
// The shortest big-endian bytes of a number (0 gives no bytes).
CoapBytes coap_uint_bytes(std::uint32_t number);

}  // namespace vorn
