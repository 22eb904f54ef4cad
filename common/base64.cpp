/*
 * Turns bytes into base64 text and back, in the standard and the URL alphabet. The strict decoder
 * takes its text in pieces of any size: an unfinished group, the position and a refusal carry over
 * from one feed to the next, and finish must follow the last piece, since only there can a group
 * cut short be judged. The one-shot decoder is a single feed and finish, while the loose one
 * shares just the digit tables and refuses nothing.
 */
#include "common/base64.hpp"

#include <array>

namespace vorn {

namespace {

constexpr std::string_view STANDARD_DIGITS = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::string_view URL_DIGITS = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

using DigitTable = std::array<signed char, 256>;

// Maps a byte to its digit value, or to -1 outside the alphabet, so one lookup both checks and
// converts.
constexpr DigitTable digit_table(std::string_view digits) {
    DigitTable table{};
    table.fill(-1);
    for (std::size_t i = 0; i < digits.size(); ++i) table[static_cast<unsigned char>(digits[i])] = static_cast<signed char>(i);
    return table;
}

// Tables: uploads look up every digit of files of hundreds of MiB, where branches mispredict.
constexpr DigitTable STANDARD_TABLE = digit_table(STANDARD_DIGITS);
constexpr DigitTable URL_TABLE = digit_table(URL_DIGITS);

const DigitTable& table_of(Base64Alphabet alphabet) { return alphabet == Base64Alphabet::Url ? URL_TABLE : STANDARD_TABLE; }

}  // namespace

// The cast keeps bytes above 127 from becoming a negative index where char is signed.
int base64_digit(char c, Base64Alphabet alphabet) { return table_of(alphabet)[static_cast<unsigned char>(c)]; }

std::string encode_base64(std::span<const std::uint8_t> bytes, Base64Alphabet alphabet, Base64Padding padding) {
    std::string_view digits = alphabet == Base64Alphabet::Url ? URL_DIGITS : STANDARD_DIGITS;
    bool pad = padding == Base64Padding::Required;
    std::string out;
    out.reserve((bytes.size() + 2) / 3 * 4);
    std::size_t i = 0;
    for (; i + 3 <= bytes.size(); i += 3) {
        std::uint32_t group = (std::uint32_t(bytes[i]) << 16) | (std::uint32_t(bytes[i + 1]) << 8) | bytes[i + 2];
        out += digits[group >> 18];
        out += digits[(group >> 12) & 63];
        out += digits[(group >> 6) & 63];
        out += digits[group & 63];
    }
    std::size_t rest = bytes.size() - i;
    if (rest == 0) return out;
    // The one or two bytes left sit at the top of the 24 bits with zeros below: the single byte
    // 0x41 gives 0x410000, so digits 16 and 16, written "QQ" and, when padded, "==".
    std::uint32_t group = std::uint32_t(bytes[i]) << 16;
    if (rest == 2) group |= std::uint32_t(bytes[i + 1]) << 8;
    out += digits[group >> 18];
    out += digits[(group >> 12) & 63];
    if (rest == 2) out += digits[(group >> 6) & 63];
    if (pad) out.append(3 - rest, '=');
    return out;
}

void Base64Decoder::feed(std::string_view piece, std::string& out) {
    const DigitTable& table = table_of(alphabet_);
    std::size_t i = 0;
    while (i < piece.size() && !refusal_) {
        // Between groups, a run of whole groups of digits is decoded at once; the rest (padding, a
        // group split between pieces, what is refused) goes a character at a time.
        if (group_len_ == 0 && !ended_) {
            std::size_t n = 0;
            while (i + n < piece.size() && table[static_cast<unsigned char>(piece[i + n])] >= 0) ++n;
            // Up to three digits past the last whole group go through take, which holds them until
            // the group fills, perhaps in a later piece.
            n -= n % 4;
            if (n > 0) {
                std::size_t at = out.size();
                out.resize(at + n / 4 * 3);
                char* to = out.data() + at;
                for (const char* from = piece.data() + i; from != piece.data() + i + n; from += 4, to += 3) {
                    std::uint32_t group = (std::uint32_t(table[static_cast<unsigned char>(from[0])]) << 18) |
                                          (std::uint32_t(table[static_cast<unsigned char>(from[1])]) << 12) |
                                          (std::uint32_t(table[static_cast<unsigned char>(from[2])]) << 6) |
                                          std::uint32_t(table[static_cast<unsigned char>(from[3])]);
                    to[0] = static_cast<char>(group >> 16);
                    to[1] = static_cast<char>(group >> 8);
                    to[2] = static_cast<char>(group);
                }
                i += n;
                offset_ += n;
                continue;
            }
        }
        take(piece[i], out);
        ++i;
    }
}

void Base64Decoder::take(char c, std::string& out) {
    using Why = Base64Refusal::Why;
    // A short group ends the text, so even a valid group after it is refused, as in "QQ==QQ==".
    if (ended_) return refuse(Why::Padding, offset_);
    if (c == '=' && padding_ == Base64Padding::Required) {
        // Only the last one or two of a group: "xx==" or "xxx=".
        if (group_len_ < 2) return refuse(Why::Padding, offset_);
        group_[group_len_++] = PAD;
    } else {
        int digit = base64_digit(c, alphabet_);
        // With padding not required, '=' lands here too and is refused as a character.
        if (digit < 0) return refuse(Why::Character, offset_);
        if (group_len_ > 0 && group_[group_len_ - 1] == PAD) return refuse(Why::Padding, offset_);
        group_[group_len_++] = digit;
    }
    ++offset_;
    if (group_len_ == 4) end_group(out);
}

// A group of four (with its padding), or the last one cut short: checks that no bit is set past
// the last byte it holds, and appends its bytes.
void Base64Decoder::end_group(std::string& out) {
    int digits = 0;
    std::uint32_t bits = 0;
    for (int i = 0; i < 4; ++i) {
        bool digit = i < group_len_ && group_[i] != PAD;
        if (digit) ++digits;
        bits = (bits << 6) | std::uint32_t(digit ? group_[i] : 0);
    }
    group_len_ = 0;
    // Two digits hold one byte and three hold two; a lone digit never gets here.
    int bytes = digits == 4 ? 3 : digits - 1;
    // The mask covers the bits below the last byte. For one byte it is 0xFFFF: "QQ==" (0x410000)
    // passes, "QR==" (0x411000) is refused. The offset is one back because the last character is
    // already counted.
    if (bytes < 3 && (bits & (0xFFFFFFu >> (8 * bytes))) != 0) return refuse(Base64Refusal::Why::TrailingBits, offset_ - 1);
    for (int i = 0; i < bytes; ++i) out += static_cast<char>(bits >> (16 - 8 * i));
    if (bytes < 3) ended_ = true;
}

std::optional<Base64Refusal> Base64Decoder::finish(std::string& out) {
    if (refusal_ || group_len_ == 0) return refusal_;
    // Six bits cannot make a byte, so a lone digit is refused whatever the padding rule; two or
    // three may end the text only when padding is not required.
    if (padding_ == Base64Padding::Required || group_len_ == 1) {
        refuse(Base64Refusal::Why::Length, offset_);
        return refusal_;
    }
    end_group(out);
    return refusal_;
}

std::variant<std::string, Base64Refusal> decode_base64(std::string_view text, Base64Alphabet alphabet,
                                                       Base64Padding padding) {
    Base64Decoder decoder(alphabet, padding);
    std::string out;
    // The 2 covers an unpadded end: seven digits make 3 + 2 bytes.
    out.reserve(text.size() / 4 * 3 + 2);
    decoder.feed(text, out);
    if (auto refused = decoder.finish(out)) return *refused;
    return out;
}

// Skips whatever is a digit in neither alphabet, padding and line breaks included, and drops final
// bits that fill no byte.
std::string decode_base64_loose(std::string_view text) {
    std::string out;
    out.reserve(text.size() * 3 / 4);
    std::uint32_t held = 0;
    int bits = 0;
    for (char c : text) {
        int digit = STANDARD_TABLE[static_cast<unsigned char>(c)];
        if (digit < 0) digit = URL_TABLE[static_cast<unsigned char>(c)];
        if (digit < 0) continue;
        held = ((held << 6) | static_cast<std::uint32_t>(digit)) & 0xFFFFFF;
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            // Bits already written still sit above this byte, and the cast cuts them off: for
            // "TWE" the second byte is 79236 >> 2 = 19809, whose low eight bits are 97.
            out += static_cast<char>(held >> bits);
        }
    }
    return out;
}

}  // namespace vorn
