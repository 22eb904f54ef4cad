// Port numbers from scripts, settings and texts: whole numbers from 0 to 65535, nothing cut or wrapped.
#include "common/port.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace vorn {
namespace {

// Stands for no port in the tables below; port 0 is a valid result and must stay distinct from it.
constexpr std::nullopt_t refused = std::nullopt;

// Fractions are refused, not rounded. NaN needs its own row because each ordered comparison with
// it is false, so a check for too small or too large alone would let it through.
TEST(ParsePort, Numbers) {
    struct Case {
        double number;
        std::optional<std::uint16_t> port;
    } cases[] = {
        {0, 0},
        {80, 80},
        {80.0, 80},
        {65535, 65535},
        {1.5, refused},
        {65535.5, refused},
        {-1, refused},
        {65536, refused},
        {4294967376.0, refused},  // 80 past 2^32: must not wrap to 80
        {std::nan(""), refused},
        {std::numeric_limits<double>::infinity(), refused},
    };
    for (const auto& c : cases) EXPECT_EQ(parse_port(c.number), c.port) << c.number;
}

// One leading plus and leading zeros are accepted and read as decimal, so "+0080" is 80. White
// space, a second sign or anything after the digits refuses the whole text.
TEST(ParsePort, Texts) {
    struct Case {
        std::string_view text;
        std::optional<std::uint16_t> port;
    } cases[] = {
        {"80", 80},
        {"+8080", 8080},
        {"+0080", 80},
        {"0", 0},
        {"65535", 65535},
        {"65536", refused},
        {"18446744073709551696", refused},  // 80 past 2^64
        {"-1", refused},
        {"1.5", refused},
        {"80.0", refused},
        {" 80", refused},
        {"80 ", refused},
        {"80a", refused},
        {"0x50", refused},
        {"++80", refused},
        {"+", refused},
        {"", refused},
    };
    for (const auto& c : cases) EXPECT_EQ(parse_port(c.text), c.port) << "\"" << c.text << "\"";
}

// Signed, unsigned and floating numbers are separate kinds in the JSON library, so 80 appears as
// each. Strings follow the text rules. The largest 64-bit number cut to 16 bits would be 65535, a
// valid port, so it must be refused by range; true must not pass as 1.
TEST(ParsePort, JsonValues) {
    struct Case {
        Json value;
        std::optional<std::uint16_t> port;
    } cases[] = {
        {Json(80), 80},
        {Json::parse("80"), 80},  // read from text: an unsigned number
        {Json(80.0), 80},
        {Json("80"), 80},
        {Json("+0443"), 443},
        {Json(1.5), refused},
        {Json(-1), refused},
        {Json(65536), refused},
        {Json(std::numeric_limits<std::uint64_t>::max()), refused},
        {Json("1.5"), refused},
        {Json(nullptr), refused},
        {Json(true), refused},
        {Json::array({80}), refused},
    };
    for (const auto& c : cases) EXPECT_EQ(parse_port(c.value), c.port) << c.value.dump();
}

}  // namespace
}  // namespace vorn
