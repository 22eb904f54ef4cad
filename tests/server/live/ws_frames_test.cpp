#include "server/live/ws_frames.hpp"

#include <gtest/gtest.h>

#include "tests/support/raw_ws_frames.hpp"

namespace vorn {
namespace {

// A page's frame: masked, as every browser sends them.
std::string masked(unsigned char first, std::string_view payload, std::string length_bytes = "") {
    return test::masked_frame(first, payload, std::move(length_bytes));
}

// What a page may send that no sound page does, and the close code each gets.
TEST(WsFrameReader, RefusesWhatNoSoundPageSends) {
    struct Case {
        const char* what;
        std::string bytes;
        std::uint16_t code;
    };
    const Case cases[] = {
        {"an unmasked frame", std::string("\x81\x02hi", 4), WS_CLOSE_PROTOCOL_ERROR},
        {"a reserved bit", masked(0xc1, "hi"), WS_CLOSE_PROTOCOL_ERROR},
        {"an unknown opcode", masked(0x83, "hi"), WS_CLOSE_PROTOCOL_ERROR},
        {"a continuation with no start", masked(0x80, "hi"), WS_CLOSE_PROTOCOL_ERROR},
        {"a ping in pieces", masked(0x09, "hi"), WS_CLOSE_PROTOCOL_ERROR},
        {"a long length in a longer form", masked(0x81, "hi", std::string("\xfe\x00\x02", 3)), WS_CLOSE_PROTOCOL_ERROR},
        {"a length with its top bit set", std::string("\x81\xff\x80\0\0\0\0\0\0\0\1\2\3\4", 14), WS_CLOSE_PROTOCOL_ERROR},
        {"a text that is not UTF-8", masked(0x81, "\xc3\x28"), WS_CLOSE_BAD_TEXT},
        {"a close with a one-byte body", masked(0x88, "x"), WS_CLOSE_PROTOCOL_ERROR},
        {"a close with a reserved code", masked(0x88, std::string("\x03\xee", 2)), WS_CLOSE_PROTOCOL_ERROR},
        {"a text past the limit, told by its length alone", std::string("\x81\xff\0\0\0\0\0\x10\0\0\1\2\3\4", 14), WS_CLOSE_TOO_BIG},
    };
    for (const auto& c : cases) {
        WsFrameReader reader(1024);
        WsReadStep step = reader.step(c.bytes);
        EXPECT_EQ(step.kind, WsReadStep::fail) << c.what;
        EXPECT_EQ(step.code, c.code) << c.what;
    }
}

// Bytes come as the network splits them: one at a time still makes the same text, and a ping
// between a text's pieces is its own step.
TEST(WsFrameReader, TextsInPiecesAndBytesOneAtATime) {
    std::string bytes = masked(0x01, "hel") + masked(0x89, "p") + masked(0x80, "lo");
    WsFrameReader reader(1024);
    std::vector<std::pair<WsReadStep::Kind, std::string>> found;
    std::string pending;
    for (char b : bytes) {
        pending.push_back(b);
        for (;;) {
            WsReadStep step = reader.step(pending);
            pending.erase(0, step.consumed);
            if (step.kind == WsReadStep::need_more) break;
            found.emplace_back(step.kind, reader.payload());
        }
    }
    using P = std::pair<WsReadStep::Kind, std::string>;
    EXPECT_EQ(found, (std::vector<P>{{WsReadStep::ping, "p"}, {WsReadStep::text, "hello"}}));
}

}  // namespace
}  // namespace vorn
