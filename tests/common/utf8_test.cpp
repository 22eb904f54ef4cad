// The one UTF-8 reader: how far each step goes decides both the lossy decoding (one U+FFFD per
// ill-formed start) and the error texts that name a sequence's length.
#include "common/utf8.hpp"

#include <gtest/gtest.h>

namespace vorn {
namespace {

TEST(ReadUtf8Char, StepsAtTheEdgesOfWellFormedUtf8) {
    struct Case {
        std::string_view bytes;
        std::size_t length;
        bool valid;
        bool cut_short = false;
        char32_t code_point = 0xFFFD;
    } cases[] = {
        {"A", 1, true, false, U'A'},
        {"\xC2\x80", 2, true, false, 0x80},
        {"\xE0\xA0\x80", 3, true, false, 0x800},
        {"\xED\x9F\xBF", 3, true, false, 0xD7FF},
        {"\xEF\xBF\xBD", 3, true, false, 0xFFFD},
        {"\xF0\x90\x80\x80", 4, true, false, 0x10000},
        {"\xF4\x8F\xBF\xBF", 4, true, false, 0x10FFFF},
        {"\x80", 1, false},              // a continuation byte on its own
        {"\xC0\xAF", 1, false},          // overlong lead bytes are never a start
        {"\xC1\xBF", 1, false},
        {"\xF5\x80\x80\x80", 1, false},  // past U+10FFFF by its lead byte
        {"\xFF", 1, false},
        {"\xE0\x9F\x80", 1, false},      // overlong three bytes
        {"\xED\xA0\x80", 1, false},      // a surrogate
        {"\xF0\x8F\xBF\xBF", 1, false},  // overlong four bytes
        {"\xF4\x90\x80\x80", 1, false},  // past U+10FFFF
        {"\xE2\x28\xA1", 1, false},
        {"\xE2\x82\x28", 2, false},      // the longest start that could have gone on
        {"\xF0\x9F\x98\x41", 3, false},
        {"\xE2\x82", 2, false, true},    // the text ends inside the character
        {"\xF0\x9F\x98", 3, false, true},
        {"\xC3", 1, false, true},
    };
    for (const auto& c : cases) {
        Utf8Step step = read_utf8_char(c.bytes, 0);
        SCOPED_TRACE(testing::PrintToString(std::string(c.bytes)));
        EXPECT_EQ(step.length, c.length);
        EXPECT_EQ(step.valid, c.valid);
        EXPECT_EQ(step.cut_short, c.cut_short);
        EXPECT_EQ(step.code_point, c.code_point);
        EXPECT_EQ(is_valid_utf8(c.bytes), c.valid && c.length == c.bytes.size());
    }
}

TEST(ReadUtf8Char, ReadsFromTheGivenPlace) {
    std::string_view text = "a\xC3\xA9\xE2\x82";
    EXPECT_EQ(read_utf8_char(text, 1).code_point, U'é');
    EXPECT_TRUE(read_utf8_char(text, 3).cut_short);
    EXPECT_FALSE(is_valid_utf8(text));
    EXPECT_TRUE(is_valid_utf8(""));
}

}  // namespace
}  // namespace vorn
