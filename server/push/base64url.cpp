/*
 * Converts bytes to unpadded base64url text and back, three bytes to four characters. The decoder
 * gives the bytes or a message naming the first problem it meets.
 */
#include "server/push/base64url.hpp"

namespace vorn {

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

int value_of(char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '-') return 62;
    if (c == '_') return 63;
    return -1;
}

std::string shown(char c) {
    auto byte = static_cast<unsigned char>(c);
    if (byte >= 0x21 && byte < 0x7f) return std::string("'") + c + "'";
    static const char hex[] = "0123456789abcdef";
    return std::string("byte 0x") + hex[byte >> 4] + hex[byte & 15];
}

}  // namespace

std::string encode_base64url(std::span<const std::uint8_t> bytes) {
    std::string out;
    // The exact length: 1 byte gives 2 characters, 2 give 3 and 3 give 4.
    out.reserve((bytes.size() * 4 + 2) / 3);
    std::size_t i = 0;
    for (; i + 3 <= bytes.size(); i += 3) {
        std::uint32_t v = (bytes[i] << 16) | (bytes[i + 1] << 8) | bytes[i + 2];
        out += kAlphabet[v >> 18];
        out += kAlphabet[(v >> 12) & 63];
        out += kAlphabet[(v >> 6) & 63];
        out += kAlphabet[v & 63];
    }
    // One byte fills two characters, with the low four bits of the second zero: 0xFF becomes "_w"
    // (63, then 48).
    if (bytes.size() - i == 1) {
        std::uint32_t v = bytes[i] << 16;
        out += kAlphabet[v >> 18];
        out += kAlphabet[(v >> 12) & 63];
    } else if (bytes.size() - i == 2) {
        std::uint32_t v = (bytes[i] << 16) | (bytes[i + 1] << 8);
        out += kAlphabet[v >> 18];
        out += kAlphabet[(v >> 12) & 63];
        out += kAlphabet[(v >> 6) & 63];
    }
    return out;
}

std::variant<Bytes, std::string> decode_base64url(std::string_view text) {
    // One character over a multiple of four carries 6 bits, too few for a byte.
    if (text.size() % 4 == 1) return std::string("invalid base64url length ") + std::to_string(text.size());
    Bytes out;
    out.reserve(text.size() * 3 / 4);
    std::uint32_t bits = 0;
    int held = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        int v = value_of(text[i]);
        if (v < 0) return "invalid base64url character " + shown(text[i]) + " at offset " + std::to_string(i);
        bits = (bits << 6) | static_cast<std::uint32_t>(v);
        held += 6;
        if (held >= 8) {
            held -= 8;
            out.push_back(static_cast<std::uint8_t>(bits >> held));
            // Drops the bits already written, so at most 12 are ever in use.
            bits &= (1u << held) - 1;
        }
    }
    // "_w" leaves 0 after the byte 0xFF, but "_x" leaves 1 and is refused. Empty text leaves bits
    // at 0, so size() - 1 can't wrap.
    if (bits != 0) return "invalid base64url: trailing bits at offset " + std::to_string(text.size() - 1);
    return out;
}

}  // namespace vorn
