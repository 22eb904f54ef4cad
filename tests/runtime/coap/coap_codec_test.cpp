// The CoAP codec: a table of datagrams, encodings and the round trip.
#include <gtest/gtest.h>

#include <random>

#include "runtime/coap/coap_codec.hpp"

namespace vorn {
namespace {

// Hand-written datagrams go through decode_coap_message and are compared field by field, messages
// go through encode_coap_message and are compared byte by byte, and random messages pass through
// both and must come back equal. The decoder reports a refusal as an empty result, the encoder as
// a CoapEncodeError. The helpers here build the byte strings for both sides; this one takes ints
// so that hex literals and characters can stand in one list, and keeps the low eight bits of each.
CoapBytes bytes(std::initializer_list<int> list) {
    CoapBytes out;
    for (int b : list) out.push_back(std::uint8_t(b));
    return out;
}
CoapBytes text(std::string_view s) { return CoapBytes(s.begin(), s.end()); }

TEST(CoapCodec, DecodesWellFormedDatagrams) {
    // 0x40 is version 1 in the top two bits, type 0 (confirmable) in the next two and token length
    // 0 in the low four. The code byte follows, then the message id with its high byte first, so
    // 0x12 0x34 reads as 0x1234.
    auto empty = decode_coap_message(bytes({0x40, 0x00, 0x12, 0x34}));
    ASSERT_TRUE(empty);
    EXPECT_EQ(*empty, (CoapMessage{{}, {}, {}, 0x1234, kCoapCon, 0}));

    // ACK 2.05, token ab, Content-Format 50 (delta 12), payload "hi".
    auto ack = decode_coap_message(bytes({0x62, 0x45, 0x00, 0x01, 0xab, 0xcd, 0xC1, 50, 0xFF, 'h', 'i'}));
    ASSERT_TRUE(ack);
    EXPECT_EQ(ack->type, kCoapAck);
    // The code byte 0x45 holds the class in its top three bits and the detail in the low five: 2 *
    // 32 + 5 = 69.
    EXPECT_EQ(ack->code, 69);
    EXPECT_EQ(ack->token, bytes({0xab, 0xcd}));
    ASSERT_EQ(ack->options.size(), 1u);
    EXPECT_EQ(ack->options[0], (CoapOption{12, bytes({50})}));
    EXPECT_EQ(ack->payload, text("hi"));

    // A payload marker with nothing behind it is accepted and gives an empty payload.
    auto marker_last = decode_coap_message(bytes({0x40, 0x01, 0x00, 0x01, 0xFF}));
    ASSERT_TRUE(marker_last);
    EXPECT_TRUE(marker_last->payload.empty());

    // A token length of 9 is read like any other.
    auto long_token = decode_coap_message(bytes({0x49, 0x01, 0, 1, 1, 2, 3, 4, 5, 6, 7, 8, 9}));
    ASSERT_TRUE(long_token);
    EXPECT_EQ(long_token->token.size(), 9u);
}

TEST(CoapCodec, RefusesMalformedDatagrams) {
    struct Case {
        const char* name;
        CoapBytes datagram;
    };
    // Each datagram breaks one rule. 0x44 promises four token bytes where two follow, 0xB3
    // promises three value bytes where one follows, and 0xD0 needs an extension byte for its
    // delta. In the last case nibble 14 adds 269 to a two-byte extension, so the first delta alone
    // is 269 + 65535 = 65804.
    std::vector<Case> cases{
        {"three bytes", bytes({0x40, 0x00, 0x12})},
        {"version 2", bytes({0x80, 0x00, 0x12, 0x34})},
        {"token past the end", bytes({0x44, 0x01, 0x00, 0x01, 1, 2})},
        {"delta nibble 15", bytes({0x40, 0x01, 0x00, 0x01, 0xF1, 0x00})},
        {"length nibble 15", bytes({0x40, 0x01, 0x00, 0x01, 0x1F})},
        {"value past the end", bytes({0x40, 0x01, 0x00, 0x01, 0xB3, 'a'})},
        {"missing extension byte", bytes({0x40, 0x01, 0x00, 0x01, 0xD0})},
        {"option number past 65535", bytes({0x40, 0x01, 0x00, 0x01, 0xE0, 0xFF, 0xFF, 0xE0, 0xFF, 0xFF})},
    };
    for (auto& c : cases) EXPECT_FALSE(decode_coap_message(c.datagram)) << c.name;
}

TEST(CoapCodec, EncodesOptionsSortedWithTheirDeltas) {
    // The options are given out of order on purpose. The encoder must sort them by number, because
    // a delta can't be negative, and must keep equal numbers in their given order, or the two path
    // segments would change places.
    CoapMessage m{bytes({1, 2, 3, 4}), {{15, text("a=b")}, {11, text("15001")}, {11, text("65536")}}, {}, 7, kCoapCon, 1};
    EXPECT_EQ(encode_coap_message(m), bytes({0x44, 0x01, 0x00, 0x07, 1, 2, 3, 4,     //
                                             0xB5, '1', '5', '0', '0', '1',          // Uri-Path, delta 11
                                             0x05, '6', '5', '5', '3', '6',          // Uri-Path, delta 0
                                             0x43, 'a', '=', 'b'}));                 // Uri-Query, delta 4

    // With no token the first option starts right after the four header bytes, at index 4.
    CoapMessage long_value{{}, {{11, CoapBytes(300, 'x')}}, text("p"), 1, kCoapNon, 2};
    auto encoded = encode_coap_message(long_value);
    EXPECT_EQ(encoded[4], 0xBE);  // delta 11, length nibble 14
    // Nibble 14 means a two-byte extension holding the length minus 269: 300 - 269 = 31, which is
    // 0x00 0x1F.
    EXPECT_EQ(encoded[5], 0x00);
    EXPECT_EQ(encoded[6], 0x1F);
    // The value starts at index 7, after four header bytes, one option byte and two extension
    // bytes, so the payload marker comes 300 bytes later.
    EXPECT_EQ(encoded[7 + 300], 0xFF);
}

TEST(CoapCodec, RefusesAnOptionValueTheLengthFieldCannotHold) {
    CoapMessage fits{{}, {{11, CoapBytes(kCoapMaxOptionLength, 'x')}}, {}, 1, kCoapCon, 1};
    auto decoded = decode_coap_message(encode_coap_message(fits));
    ASSERT_TRUE(decoded);
    EXPECT_EQ(decoded->options[0].value.size(), kCoapMaxOptionLength);

    // One byte more must throw; a shortened length would make the peer read the rest of the value
    // as further options.
    CoapMessage too_long{{}, {{11, CoapBytes(kCoapMaxOptionLength + 1, 'x')}}, {}, 1, kCoapCon, 1};
    EXPECT_THROW(encode_coap_message(too_long), CoapEncodeError);
}

TEST(CoapCodec, RoundTripsSortedMessages) {
    // The fixed seed gives the same 200 messages on each run, so a failing round can be repeated.
    std::mt19937 random(7);
    for (int round = 0; round < 200; ++round) {
        CoapMessage m;
        // The set bit keeps the top byte from being zero. coap_uint_bytes drops leading zero
        // bytes, so the token is four bytes long in each round.
        m.token = coap_uint_bytes(random() | 0x01000000u);
        m.message_id = std::uint16_t(random());
        m.type = std::uint8_t(random() % 4);
        m.code = std::uint8_t(random());
        std::uint16_t number = 0;
        for (int i = random() % 6; i > 0; --i) {
            // Numbers never go down, as the encoder's sorting would otherwise make the decoded
            // list differ from m. Steps of 0 to 599 reach repeated numbers and the three delta
            // forms: below 13, 13 to 268, and 269 upwards. Five steps reach 2995 at most, so the
            // number can't wrap.
            number = std::uint16_t(number + random() % 600);
            m.options.push_back({number, CoapBytes(random() % 400, std::uint8_t(random()))});
        }
        if (random() % 2) m.payload = CoapBytes(1 + random() % 50, 0xAA);
        auto decoded = decode_coap_message(encode_coap_message(m));
        ASSERT_TRUE(decoded);
        EXPECT_EQ(*decoded, m);
    }
}

TEST(CoapCodec, UnsignedOptionValues) {
    EXPECT_TRUE(coap_uint_bytes(0).empty());
    EXPECT_EQ(coap_uint_bytes(0x16), bytes({0x16}));
    EXPECT_EQ(coap_uint_bytes(0x10000), bytes({1, 0, 0}));
    EXPECT_EQ(coap_uint_value(bytes({1, 0, 0})), 0x10000u);
    EXPECT_EQ(coap_uint_value({}), 0u);
    // The first four bytes are used and the fifth is ignored.
    EXPECT_EQ(coap_uint_value(bytes({1, 2, 3, 4, 5})), 0x01020304u);
}

}  // namespace
}  // namespace vorn
