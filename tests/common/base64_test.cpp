// The one base64 codec: strict decoding in both alphabets with and without padding (whole and in
// pieces), encoding, and the loose decoding drivers get from Buffer.
#include <gtest/gtest.h>

#include "common/base64.hpp"

namespace vorn {
namespace {

using Why = Base64Refusal::Why;
constexpr auto STANDARD = Base64Alphabet::Standard;
constexpr auto URL = Base64Alphabet::Url;
constexpr auto PADDED = Base64Padding::Required;
constexpr auto UNPADDED = Base64Padding::Absent;

// One text with the outcome expected for it. An empty string in bytes means success with no
// output, which is not the same as nothing; why and offset are compared only for refused rows.
struct StrictRow {
    std::string text;
    Base64Alphabet alphabet;
    Base64Padding padding;
    std::optional<std::string> bytes;  // nothing: refused
    Why why = Why::Character;          // when refused
    // Where the refusal is reported, counted from the start of the text. A Length refusal gives
    // the number of characters, TrailingBits the index of the last character, padding included,
    // and the others the index of the character that broke the rule.
    std::size_t offset = 0;
};

// Trailing bits worked through: Q is 16 and R is 17, so "QR" holds 010000 010001. The first eight
// bits are the byte 0x41, "A", and the four left over are 0001. Only "QQ", which leaves 0000, is
// accepted for "A", so no two texts decode to the same bytes within one alphabet and padding.
const StrictRow STRICT_ROWS[] = {
    {"", STANDARD, PADDED, ""},
    {"QUJD", STANDARD, PADDED, "ABC"},
    {"QUI=", STANDARD, PADDED, "AB"},
    {"QQ==", STANDARD, PADDED, "A"},
    {"+/+/", STANDARD, PADDED, "\xfb\xff\xbf"},
    {"QUJDRA==", STANDARD, PADDED, "ABCD"},
    {"QUJ", STANDARD, PADDED, std::nullopt, Why::Length, 3},  // padding left off
    {"QQ", STANDARD, PADDED, std::nullopt, Why::Length, 2},
    {"QU JD", STANDARD, PADDED, std::nullopt, Why::Character, 2},  // white space inside
    {"QUJD\nQUJD", STANDARD, PADDED, std::nullopt, Why::Character, 4},
    {"-_-_", STANDARD, PADDED, std::nullopt, Why::Character, 0},  // the other alphabet
    {"QUJ=", STANDARD, PADDED, std::nullopt, Why::TrailingBits, 3},  // bits past the last byte
    {"QR==", STANDARD, PADDED, std::nullopt, Why::TrailingBits, 3},
    {"Q===", STANDARD, PADDED, std::nullopt, Why::Padding, 1},
    {"=QUJ", STANDARD, PADDED, std::nullopt, Why::Padding, 0},
    {"QQ==QUJD", STANDARD, PADDED, std::nullopt, Why::Padding, 4},  // padding before the end
    {"QQ=A", STANDARD, PADDED, std::nullopt, Why::Padding, 3},
    {"QUJD\xc3\xa9", STANDARD, PADDED, std::nullopt, Why::Character, 4},
    {"QUJDQUI", STANDARD, UNPADDED, "ABCAB"},
    {"QUI=", STANDARD, UNPADDED, std::nullopt, Why::Character, 3},
    {"", URL, UNPADDED, ""},
    {"-_-_", URL, UNPADDED, "\xfb\xff\xbf"},
    {"-_8", URL, UNPADDED, "\xfb\xff"},
    {"QQ", URL, UNPADDED, "A"},
    {"QR", URL, UNPADDED, std::nullopt, Why::TrailingBits, 1},
    {"QUJ", URL, UNPADDED, std::nullopt, Why::TrailingBits, 2},
    {"QUJDQ", URL, UNPADDED, std::nullopt, Why::Length, 5},
    {"QUI=", URL, UNPADDED, std::nullopt, Why::Character, 3},
    {"+/+/", URL, UNPADDED, std::nullopt, Why::Character, 0},
    {"-_8=", URL, PADDED, "\xfb\xff"},
    {"-_8", URL, PADDED, std::nullopt, Why::Length, 3},
};

// The ASSERT checks leave only this helper, before a std::get on the wrong alternative could
// throw; the caller's loop goes on to its next row.
void expect_row(const StrictRow& row, const std::variant<std::string, Base64Refusal>& got, const std::string& how) {
    if (row.bytes) {
        ASSERT_TRUE(std::holds_alternative<std::string>(got)) << how;
        EXPECT_EQ(std::get<std::string>(got), *row.bytes) << how;
        return;
    }
    ASSERT_TRUE(std::holds_alternative<Base64Refusal>(got)) << how;
    EXPECT_EQ(std::get<Base64Refusal>(got).why, row.why) << how;
    EXPECT_EQ(std::get<Base64Refusal>(got).offset, row.offset) << how;
}

TEST(Base64, StrictDecodingTakesOneSpellingOfEachText) {
    for (const StrictRow& row : STRICT_ROWS) expect_row(row, decode_base64(row.text, row.alphabet, row.padding), row.text);
}

// Split anywhere, and into single characters, a text decodes or is refused as it is whole.
TEST(Base64, PiecesDecodeAsTheWholeText) {
    for (const StrictRow& row : STRICT_ROWS) {
        // An empty text has no piece size and so is checked only as a whole.
        for (std::size_t piece = 1; piece <= row.text.size(); ++piece) {
            // The first feed takes everything up to the cut, the rest follows in equal pieces. A
            // cut of 0 feeds an empty piece first, and a cut at the end leaves nothing for the
            // inner loop. A text of 4 characters gives 4 * 5 = 20 runs.
            for (std::size_t cut = 0; cut <= row.text.size(); ++cut) {
                Base64Decoder decoder(row.alphabet, row.padding);
                std::string out;
                // Feeding goes on even after a piece that is refused, so the decoder has to hold
                // on to its first refusal and count offsets over the whole text: "QQ==QUJD" must
                // report 4 however it is cut.
                decoder.feed(std::string_view(row.text).substr(0, cut), out);
                for (std::size_t at = cut; at < row.text.size(); at += piece)
                    decoder.feed(std::string_view(row.text).substr(at, piece), out);
                std::variant<std::string, Base64Refusal> got;
                // The output is read only after finish, which is handed it as well. On a refusal,
                // whatever was already written to it is ignored.
                if (auto refused = decoder.finish(out)) got = *refused;
                else got = out;
                expect_row(row, got, row.text + " cut at " + std::to_string(cut) + ", pieces of " + std::to_string(piece));
            }
        }
    }
}

TEST(Base64, EncodingInBothAlphabets) {
    struct Row {
        std::string bytes;
        std::string standard;  // padded
        std::string url;       // unpadded
    };
    // The last row shows both the differing digits and the padding: FB FF is 111110 111111 1111,
    // filled up with two zero bits to 62, 63, 60, which is "+/8=" or "-_8".
    const Row rows[] = {
        {"", "", ""},
        {"A", "QQ==", "QQ"},
        {"AB", "QUI=", "QUI"},
        {"ABC", "QUJD", "QUJD"},
        {"\xfb\xff\xbf", "+/+/", "-_-_"},
        {"\xfb\xff", "+/8=", "-_8"},
    };
    for (const Row& row : rows) {
        EXPECT_EQ(encode_base64(row.bytes, STANDARD, PADDED), row.standard);
        EXPECT_EQ(encode_base64(row.bytes, URL, UNPADDED), row.url);
        // Decoding each encoded text again proves the two directions agree; a refusal would make
        // std::get throw and fail the test.
        EXPECT_EQ(std::get<std::string>(decode_base64(row.standard, STANDARD, PADDED)), row.bytes);
        EXPECT_EQ(std::get<std::string>(decode_base64(row.url, URL, UNPADDED)), row.bytes);
    }
}

// As Node's Buffer reads base64: either alphabet, anything else skipped, never refused.
TEST(Base64, LooseDecodingSkipsWhatIsNoDigit) {
    // A single "Q" has six bits, too few for a byte, so it gives nothing. In "QQ==QUJD" the
    // padding is skipped rather than ending the text: the digits QQQUJD make 36 bits, which are
    // the bytes 41 04 14 24, and the last four bits are dropped.
    const std::pair<std::string, std::string> rows[] = {
        {"QUJD", "ABC"},       {"QUI=", "AB"},         {"QUI", "AB"},     {"QQ", "A"},
        {"Q", ""},             {"-_-_", "\xfb\xff\xbf"}, {"+/-_", "\xfb\xff\xbf"}, {"QU JD\n", "ABC"},
        {"QQ==QUJD", "A\x04\x14$"}, {"*Q*U*J*D*", "ABC"},   {"", ""},
    };
    for (auto& [text, bytes] : rows) EXPECT_EQ(decode_base64_loose(text), bytes) << text;
}

}  // namespace
}  // namespace vorn
