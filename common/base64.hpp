// Base64 (RFC 4648): the standard alphabet with "+" and "/", and the URL one with "-" and "_".
// Strict decoding gives one text one meaning (the alphabet only, padding as the caller says, no
// bits past the last byte); the loose one reads as Node's Buffer does, for drivers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

namespace vorn {

enum class Base64Alphabet { Standard, Url };
// Required: whole groups of four, "=" filling the last. Absent: no "=", the last group cut short.
enum class Base64Padding { Required, Absent };

// The six bits of a digit of `alphabet`, or -1 ("=" is no digit).
int base64_digit(char c, Base64Alphabet alphabet);

std::string encode_base64(std::span<const std::uint8_t> bytes, Base64Alphabet alphabet, Base64Padding padding);
inline std::string encode_base64(std::string_view bytes, Base64Alphabet alphabet, Base64Padding padding) {
    return encode_base64(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()), alphabet, padding);
}

// Why a strict decode refused a text, and the offset of the character that showed it.
struct Base64Refusal {
    enum class Why {
        Character,     // not a digit of the alphabet (or "=" where there is no padding)
        Padding,       // "=" where it can't stand, or anything after the group it ends
        Length,        // the text ends inside a group it can't end in
        TrailingBits,  // the last digit has bits set past the last byte
    };
    Why why;
    std::size_t offset;
};

// A strict decode of a text that comes in pieces, a few bytes of state whatever its length: the
// pieces together are refused or decoded exactly as the whole text would be.
class Base64Decoder {
public:
    Base64Decoder(Base64Alphabet alphabet, Base64Padding padding) : alphabet_(alphabet), padding_(padding) {}

    // Decodes the next piece, appending its bytes to `out`; after a refusal it takes nothing more.
    void feed(std::string_view piece, std::string& out);
    // The text ends here: appends what the last group holds, or gives the refusal.
    std::optional<Base64Refusal> finish(std::string& out);

    const std::optional<Base64Refusal>& refusal() const { return refusal_; }
    std::size_t offset() const { return offset_; }

private:
    static constexpr int PAD = -2;  // "=" in a group
    void take(char c, std::string& out);
    void end_group(std::string& out);
    void refuse(Base64Refusal::Why why, std::size_t offset) { refusal_ = Base64Refusal{why, offset}; }

    Base64Alphabet alphabet_;
    Base64Padding padding_;
    int group_[4] = {0, 0, 0, 0};
    int group_len_ = 0;
    bool ended_ = false;  // a group with padding was read: nothing may follow
    std::size_t offset_ = 0;
    std::optional<Base64Refusal> refusal_;
};

// The whole text at once, strictly.
std::variant<std::string, Base64Refusal> decode_base64(std::string_view text, Base64Alphabet alphabet,
                                                       Base64Padding padding);

// Node's reading: digits of either alphabet, every other character (padding, white space, junk)
// skipped, bits short of a whole byte at the end dropped. Never refuses.
std::string decode_base64_loose(std::string_view text);

}  // namespace vorn
