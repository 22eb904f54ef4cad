#include "server/push/base64url.hpp"

#include "common/base64.hpp"

namespace vorn {

namespace {

std::string shown(char c) {
    auto byte = static_cast<unsigned char>(c);
    if (byte >= 0x21 && byte < 0x7f) return std::string("'") + c + "'";
    static const char hex[] = "0123456789abcdef";
    return std::string("byte 0x") + hex[byte >> 4] + hex[byte & 15];
}

}  // namespace

std::string encode_base64url(std::span<const std::uint8_t> bytes) {
    return encode_base64(bytes, Base64Alphabet::Url, Base64Padding::Absent);
}

std::variant<Bytes, std::string> decode_base64url(std::string_view text) {
    if (text.size() % 4 == 1) return std::string("invalid base64url length ") + std::to_string(text.size());
    auto decoded = decode_base64(text, Base64Alphabet::Url, Base64Padding::Absent);
    if (auto* bytes = std::get_if<std::string>(&decoded)) return Bytes(bytes->begin(), bytes->end());
    auto refused = std::get<Base64Refusal>(decoded);
    if (refused.why == Base64Refusal::Why::TrailingBits)
        return "invalid base64url: trailing bits at offset " + std::to_string(refused.offset);
    return "invalid base64url character " + shown(text[refused.offset]) + " at offset " + std::to_string(refused.offset);
}

}  // namespace vorn
