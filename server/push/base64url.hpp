// Base64url without padding (RFC 4648 section 5), the text form of every Web Push key, salt and token.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace vorn {

using Bytes = std::vector<std::uint8_t>;

std::string encode_base64url(std::span<const std::uint8_t> bytes);
inline std::string encode_base64url(std::string_view text) {
    return encode_base64url(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

// Strict: only the url alphabet, no "=" padding, no white space, and unused low bits of the last
// character must be zero (so one text has one meaning). The bytes, or why the text was refused.
std::variant<Bytes, std::string> decode_base64url(std::string_view text);

}  // namespace vorn
