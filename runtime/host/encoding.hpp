// Byte <-> text conversions behind Buffer, TextDecoder, the crypto module's outputs and fetch
// bodies: utf8, hex, base64, base64url, latin1 and ascii. Lenient like Node: bad hex stops,
// bad base64 characters are skipped, bad UTF-8 becomes U+FFFD. Texts are UTF-8 on both sides.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vorn::encoding {

using Bytes = std::vector<std::uint8_t>;

// The six names converted natively (lower case, already normalised by the prelude).
bool is_host_encoding(std::string_view name);

// Text to bytes; nullopt for a name that is not a host encoding.
std::optional<Bytes> encode(std::string_view text, std::string_view encoding);

// Bytes to text; nullopt for a name that is not a host encoding.
std::optional<std::string> decode(std::span<const std::uint8_t> bytes, std::string_view encoding);

// Two hex digits per byte from the start; stops at the first pair that is not two hex digits.
Bytes hex_to_bytes(std::string_view text);
// One decoder for both alphabets; every other character is skipped, left-over bits dropped.
Bytes base64_to_bytes(std::string_view text);
std::string encode_base64(std::span<const std::uint8_t> bytes, bool url);
std::string encode_hex(std::span<const std::uint8_t> bytes);
// Ill-formed sequences become U+FFFD, one per maximal ill-formed subpart (Unicode's practice).
std::string utf8_lossy(std::span<const std::uint8_t> bytes);
// One byte per code point of a UTF-8 text: its low 8 bits.
Bytes code_points_low_bytes(std::string_view text);
// Each byte (top bit cleared when `ascii`) as one code point, written as UTF-8.
std::string bytes_to_code_points(std::span<const std::uint8_t> bytes, bool ascii);

}  // namespace vorn::encoding
