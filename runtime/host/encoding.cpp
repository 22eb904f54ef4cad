/*
 * Converts between bytes and UTF-8 text under six encoding names. encode and decode pick the
 * conversion by name and return nullopt for an unknown one; the conversions can also be called
 * directly. Malformed input does not raise an error: it is cut short, skipped or replaced,
 * depending on the encoding. Nothing is kept between calls.
 */
#include "runtime/host/encoding.hpp"

#include "common/ascii_text.hpp"
#include "common/base64.hpp"
#include "common/utf8.hpp"

namespace vorn::encoding {

namespace {

// Writes a code point in one to four bytes: 0xE9 gives 0xC0 | 3 and 0x80 | 0x29, which is C3 A9.
void append_utf8(std::string& out, std::uint32_t cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

}  // namespace

// Matches exact lower-case names. The list must agree with encode and decode below: decode_fn
// checks a name here and then dereferences decode's result without testing it.
bool is_host_encoding(std::string_view name) {
    return name == "utf8" || name == "hex" || name == "base64" || name == "base64url" || name == "latin1" || name == "ascii";
}

Bytes hex_to_bytes(std::string_view text) {
    Bytes out;
    out.reserve(text.size() / 2);
    // Needs a full pair, so a last odd digit is dropped: "abc" gives the single byte AB.
    for (std::size_t i = 0; i + 1 < text.size(); i += 2) {
        int hi = hex_digit_value(text[i]);
        int lo = hex_digit_value(text[i + 1]);
        if (hi < 0 || lo < 0) break;
        out.push_back(static_cast<std::uint8_t>(hi << 4 | lo));
    }
    return out;
}

Bytes base64_to_bytes(std::string_view text) {
    std::string bytes = decode_base64_loose(text);
    return Bytes(bytes.begin(), bytes.end());
}

// The URL alphabet goes without padding: the byte FF is "_w" there and "/w==" in the standard
// form.
std::string encode_base64(std::span<const std::uint8_t> bytes, bool url) {
    if (url) return vorn::encode_base64(bytes, Base64Alphabet::Url, Base64Padding::Absent);
    return vorn::encode_base64(bytes, Base64Alphabet::Standard, Base64Padding::Required);
}

std::string encode_hex(std::span<const std::uint8_t> bytes) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string out(bytes.size() * 2, '\0');
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        out[2 * i] = kDigits[bytes[i] >> 4];
        out[2 * i + 1] = kDigits[bytes[i] & 15];
    }
    return out;
}

std::string utf8_lossy(std::span<const std::uint8_t> bytes) {
    std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    std::string out;
    out.reserve(bytes.size());
    // Moves on by step.length for valid and ill-formed input alike, so that length must be at
    // least 1. The bytes 41 FF 42 become "A", U+FFFD, "B".
    for (std::size_t i = 0; i < text.size();) {
        Utf8Step step = read_utf8_char(text, i);
        // An ill-formed start, however long, is one replacement.
        if (step.valid) out.append(text.substr(i, step.length));
        else out += kReplacement;
        i += step.length;
    }
    return out;
}

Bytes code_points_low_bytes(std::string_view text) {
    Bytes out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        auto b = static_cast<std::uint8_t>(text[i]);
        std::uint32_t cp = b;
        // The sequence length comes from the lead byte alone; the text is expected to be
        // well-formed UTF-8.
        std::size_t len = b < 0x80 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
        if (len > 1) {
            // Keeps the payload bits of the lead byte: the mask is 0x1F for two bytes, 0x0F for
            // three and 0x07 for four. E2 82 AC gives 0x20AC, of which the byte AC is stored.
            cp = b & (0xFF >> (len + 1));
            // The size test stops a sequence cut off at the end of the text from reading past it.
            for (std::size_t k = 1; k < len && i + k < text.size(); ++k)
                cp = (cp << 6) | (static_cast<std::uint8_t>(text[i + k]) & 0x3F);
        }
        out.push_back(static_cast<std::uint8_t>(cp & 0xFF));
        i += len;
    }
    return out;
}

// The byte E9 becomes U+00E9, two bytes of UTF-8, or with `ascii` 0x69, the letter "i". Latin1
// output can thus be up to twice as long as the input.
std::string bytes_to_code_points(std::span<const std::uint8_t> bytes, bool ascii) {
    std::string out;
    out.reserve(bytes.size());
    for (std::uint8_t b : bytes) append_utf8(out, ascii ? (b & 0x7F) : b);
    return out;
}

std::optional<Bytes> encode(std::string_view text, std::string_view encoding) {
    if (encoding == "utf8") return Bytes(text.begin(), text.end());
    if (encoding == "hex") return hex_to_bytes(text);
    if (encoding == "base64" || encoding == "base64url") return base64_to_bytes(text);
    // Both names keep all 8 low bits here; the top bit is cleared for "ascii" only when decoding.
    if (encoding == "latin1" || encoding == "ascii") return code_points_low_bytes(text);
    return std::nullopt;
}

// For "utf8" this does not always undo encode: ill-formed bytes turn into U+FFFD and cannot be
// recovered from the text.
std::optional<std::string> decode(std::span<const std::uint8_t> bytes, std::string_view encoding) {
    if (encoding == "utf8") return utf8_lossy(bytes);
    if (encoding == "hex") return encode_hex(bytes);
    if (encoding == "base64") return encode_base64(bytes, false);
    if (encoding == "base64url") return encode_base64(bytes, true);
    if (encoding == "latin1") return bytes_to_code_points(bytes, false);
    if (encoding == "ascii") return bytes_to_code_points(bytes, true);
    return std::nullopt;
}

}  // namespace vorn::encoding
