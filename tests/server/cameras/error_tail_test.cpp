// ffmpeg's log tail: what the exit message quotes of it.
#include "server/cameras/error_tail.hpp"

#include <gtest/gtest.h>

#include <vector>

#include "common/utf8.hpp"
#include "server/util/text.hpp"

namespace vorn {
namespace {

TEST(ErrorTailTest, TheExitMessageQuotesTheLastFivePieces) {
    struct Case {
        std::vector<std::string> reads;
        std::string lines;
    } cases[] = {
        {{"a\nb\nc\nd\ne\nf\n"}, "c d e f "},  // the empty piece after the last line feed counts
        {{"a\nb\nc\nd\ne\nf"}, "b c d e f"},
        {{"only one"}, "only one"},
        {{"x\r\ny\r\n"}, "x\r y\r "},  // carriage returns stay
        {{}, ""},
        {{"connect", "ion refused\n", "exit"}, "connection refused exit"},
    };
    for (auto& c : cases) {
        ErrorTail tail;
        for (auto& r : c.reads) tail.append(r);
        EXPECT_EQ(tail.last_lines(5), c.lines);
    }
}

TEST(ErrorTailTest, KeepsWholeCharactersOfTheLastBytes) {
    ErrorTail tail;
    tail.append(std::string(5000, 'a'));
    EXPECT_EQ(tail.text(), std::string(ErrorTail::MAX_BYTES, 'a'));

    // 4001 bytes: dropping one byte would split the "é", so both of its bytes go.
    ErrorTail accented;
    accented.append("\xc3\xa9" + std::string(3999, 'b'));
    EXPECT_EQ(accented.text(), std::string(3999, 'b'));
}

// The message that quotes the tail is JSON text: no raw byte of a broken character may reach it.
TEST(ErrorTailTest, BytesThatAreNotTextBecomeReplacementCharacters) {
    ErrorTail tail;
    tail.append("a\xff");
    tail.append("\xe2\x82");  // a character split between two reads
    tail.append("\xac b");
    EXPECT_TRUE(is_valid_utf8(tail.text()));
    std::string middle = tail.text().substr(1, tail.text().size() - 3);
    EXPECT_EQ(tail.text().front(), 'a');
    EXPECT_EQ(tail.text().substr(tail.text().size() - 2), " b");
    ASSERT_FALSE(middle.empty());
    for (std::size_t at = 0; at < middle.size(); at += 3) EXPECT_EQ(middle.substr(at, 3), "\xef\xbf\xbd");
}

}  // namespace
}  // namespace vorn
