/*
 * Checks the push message encryption from three sides: against the published RFC 8291 example,
 * against an independent decryption by the test service, and by the bytes of its header. The
 * example fixes the sender key and salt, so the output can be compared whole, while the layout
 * test makes fresh keys and reads the message back. Later cases cover refused inputs, compressed
 * device keys and the strict base64url decoder on which the example values and their comparisons
 * rest.
 */
#include "server/push/push_encryption.hpp"

#include <gtest/gtest.h>

#include "server/push/base64url.hpp"
#include "server/push/p256.hpp"
#include "tests/server/push/push_service_stand_in.hpp"

namespace vorn {
namespace {

using test::from_b64;

// The worked example of RFC 8291 section 5.
struct Rfc8291Example {
    std::string plaintext = "When I grow up, I want to be a watermelon";
    Bytes as_private = from_b64("yfWPiYE-n46HLnH0KqZOF1fJJU3MYrct3AELtAQ-oRw");
    Bytes as_public = from_b64("BP4z9KsN6nGRTbVYI_c7VJSPQTBtkgcy27mlmlMoZIIgDll6e3vCYLocInmYWAmS6TlzAC8wEqKK6PBru3jl7A8");
    Bytes ua_private = from_b64("q1dXpw3UpT5VOmu_cf_v6ih07Aems3njxI-JWgLcM94");
    Bytes ua_public = from_b64("BCVxsr7N_eNgVRqvHtD0zTZsEc6-VV-JvLexhqUzORcxaOzi6-AYWXvTBHm4bjyPjs7Vd8pZGH6SRpkNtoIAiw4");
    Bytes salt = from_b64("DGv6ra1nlYgDCS1FRnbzlw");
    Bytes auth = from_b64("BTBZMqHH6r4Tts7J_aSIgg");
    // Starts with the salt's own characters, since the salt is the first 16 bytes of the message.
    // The record size, the key length and the sender's public point follow, and then the sealed
    // record.
    std::string message =
        "DGv6ra1nlYgDCS1FRnbzlwAAEABBBP4z9KsN6nGRTbVYI_c7VJSPQTBtkgcy27mlmlMoZIIgDll6e3vCYLocInmYWAmS6TlzAC8wEqKK6PBru3jl7A_"
        "yl95bQpu6cVPTpK4Mqgkf1CXztLVBSt2Ks3oZwbuwXPXLWyouBWLVWGNWQexSgSxsj_Qulcy4a-fN";
};

TEST(PushEncryption, ReproducesTheRfcExampleByteForByte) {
    Rfc8291Example ex;
    // The sender key and salt are arguments here, so nothing random goes in and the result is
    // repeatable.
    auto message = encrypt_push_payload(ex.plaintext, ex.ua_public, ex.auth, ex.as_private, ex.salt);
    ASSERT_TRUE(std::holds_alternative<Bytes>(message)) << std::get<std::string>(message);
    EXPECT_EQ(encode_base64url(std::get<Bytes>(message)), ex.message);
}

// The test service's own decryption must read the published message, or its verdicts mean nothing.
TEST(PushEncryption, TheTestServiceReadsTheRfcExample) {
    Rfc8291Example ex;
    PKey ua = p256_private_key(ex.ua_private);
    // Shows that the private key belongs to the published public point, so a failed decryption
    // below cannot come from a mismatched pair.
    ASSERT_EQ(encode_base64url(p256_public_point(ua.get())), encode_base64url(ex.ua_public));
    auto plain = test::decrypt_push_message(from_b64(ex.message), ua.get(), ex.auth);
    // Checked by index because both alternatives are std::string, which makes std::get by type
    // ill-formed.
    ASSERT_EQ(plain.index(), 0u) << std::get<1>(plain);
    EXPECT_EQ(std::get<0>(plain), ex.plaintext);
}

TEST(PushEncryption, OneRecordLaidOutAsTheContentCodingWants) {
    test::Subscriber device;
    Bytes ephemeral = make_p256_secret();
    Bytes salt(16);
    // Gives 0, 7, 14 up to 105, all different, so a shifted or reversed salt would show in the
    // header.
    for (std::size_t i = 0; i < salt.size(); ++i) salt[i] = static_cast<std::uint8_t>(i * 7);
    std::string payload(1000, 'x');
    auto made = encrypt_push_payload(payload, p256_public_point(device.key.get()), device.auth, ephemeral, salt);
    ASSERT_TRUE(std::holds_alternative<Bytes>(made));
    const Bytes& m = std::get<Bytes>(made);
    // The 1 is the delimiter byte that follows the payload inside the encrypted record.
    ASSERT_EQ(m.size(), kPushHeaderSize + payload.size() + 1 + kPushTagSize);
    EXPECT_EQ(Bytes(m.begin(), m.begin() + 16), salt);
    // Record size 0x00001000, which is 4096 in big-endian order, then 0x41, the 65 bytes of an
    // uncompressed sender point. The point therefore spans bytes 21 to 85.
    EXPECT_EQ(Bytes(m.begin() + 16, m.begin() + 21), (Bytes{0x00, 0x00, 0x10, 0x00, 0x41}));
    EXPECT_EQ(Bytes(m.begin() + 21, m.begin() + 86), p256_public_point(p256_private_key(ephemeral).get()));
    auto plain = test::decrypt_push_message(m, device.key.get(), device.auth);
    ASSERT_EQ(plain.index(), 0u) << std::get<1>(plain);
    EXPECT_EQ(std::get<0>(plain), payload);
}

TEST(PushEncryption, RefusesWhatCannotMakeAMessage) {
    test::Subscriber device;
    Bytes point = p256_public_point(device.key.get());
    Bytes off_curve = point;
    // Byte 64 is the last byte of y. Flipping its low bit moves y by one under the same x, so
    // length and prefix stay right and only the curve check can refuse it.
    off_curve[64] ^= 1;
    Bytes salt(16, 1), ephemeral = make_p256_secret();
    // An empty error means that the message must be made. The first two rows pin the size limit:
    // delimiter and tag take 1 + 16 = 17 bytes, so a 4096-byte record holds a payload of 4079
    // bytes but not 4080.
    struct Case {
        const char* name;
        std::size_t payload;
        Bytes device;
        Bytes salt;
        std::string error;
    } cases[] = {
        {"largest record", kPushRecordSize - 17, point, salt, ""},
        {"one byte over the record", kPushRecordSize - 16, point, salt, "payload too large for one record"},
        {"point off the curve", 10, off_curve, salt, "bad device key"},
        {"no point", 10, Bytes{}, salt, "bad device key"},
        {"short salt", 10, point, Bytes(15, 1), "the salt must have 16 bytes"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto made = encrypt_push_payload(std::string(c.payload, 'p'), c.device, device.auth, ephemeral, c.salt);
        if (c.error.empty()) EXPECT_TRUE(std::holds_alternative<Bytes>(made));
        else if (auto* e = std::get_if<std::string>(&made)) EXPECT_EQ(*e, c.error);
        else ADD_FAILURE() << "made a message";
    }
}

TEST(PushEncryption, CompressedDeviceKeysAgreeWithUncompressedOnes) {
    Rfc8291Example ex;
    Bytes compressed(ex.ua_public.begin(), ex.ua_public.begin() + 33);
    // The prefix carries the parity of y: 0x02 for even, 0x03 for odd. The example's point ends in
    // 0x0e, so it becomes 0x02.
    compressed[0] = static_cast<std::uint8_t>(0x02 | (ex.ua_public[64] & 1));
    auto message = encrypt_push_payload(ex.plaintext, compressed, ex.auth, ex.as_private, ex.salt);
    ASSERT_TRUE(std::holds_alternative<Bytes>(message));
    // The key derivation takes in the device's point, so equal output shows that the compressed
    // key was expanded to its 65-byte form first.
    EXPECT_EQ(encode_base64url(std::get<Bytes>(message)), ex.message);
}

TEST(PushBase64url, DecodesOnlyTheUnpaddedUrlAlphabet) {
    struct Case {
        std::string text;
        // No value means that the text must be refused. In the accepted row "-_8", the sextets 62,
        // 63 and 60 give fb ff with two zero bits left over.
        std::optional<Bytes> bytes;
    } cases[] = {
        {"", Bytes{}},
        {"-_8", Bytes{0xfb, 0xff}},
        {"AQID", Bytes{1, 2, 3}},
        {"AQ", Bytes{1}},
        {"AQ==", std::nullopt},
        {"+/8", std::nullopt},
        {"AQ ID", std::nullopt},
        {"A", std::nullopt},
        {"AR", std::nullopt},  // low bits of the last character set
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto decoded = decode_base64url(c.text);
        // Tests whether a value is present, not whether it has bytes: the empty text must decode
        // to an empty result and not fail.
        if (c.bytes) {
            ASSERT_TRUE(std::holds_alternative<Bytes>(decoded)) << std::get<std::string>(decoded);
            EXPECT_EQ(std::get<Bytes>(decoded), *c.bytes);
            EXPECT_EQ(encode_base64url(*c.bytes), c.text);
        } else {
            EXPECT_TRUE(std::holds_alternative<std::string>(decoded));
        }
    }
}

}  // namespace
}  // namespace vorn
