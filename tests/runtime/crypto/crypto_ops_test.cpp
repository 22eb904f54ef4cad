// Known-answer tests of the native digest, HMAC and AES primitives (FIPS 180-4, RFC 2104,
// RFC 4231, NIST SP 800-38A) and the byte/text conversions under Buffer.
#include <gtest/gtest.h>

#include "runtime/host/crypto_ops.hpp"
#include "runtime/host/encoding.hpp"

namespace vorn {
namespace {

// The native digest, HMAC and AES functions are checked against published test vectors, and the
// text encodings against small inputs that show how they treat malformed data. Vectors are written
// as hex or plain text, turned into bytes by the helpers here, and results are turned back into
// hex, so a mismatch prints readably. The AES function returns either bytes or an error text, and
// the encoding functions return nothing for a name they don't know.
crypto::Bytes bytes(std::string_view text) { return crypto::Bytes(text.begin(), text.end()); }
crypto::Bytes unhex(std::string_view hex) { return encoding::hex_to_bytes(hex); }
std::string hex(const crypto::Bytes& b) { return encoding::encode_hex(b); }

TEST(Digest, KnownAnswers) {
    struct Case {
        const char* name;
        const char* key;  // nullptr for a plain hash
        const char* message;
        const char* expected;
    };
    // The spellings "MD5", "md-5" and "Sha384" show that the name lookup ignores case and dashes.
    // The two rows with an empty key are HMACs, not plain hashes: an empty key is still a key, and
    // its result differs from that of the bare digest.
    const Case cases[] = {
        {"MD5", nullptr, "abc", "900150983cd24fb0d6963f7d28e17f72"},
        {"md-5", nullptr, "abc", "900150983cd24fb0d6963f7d28e17f72"},
        {"sha1", nullptr, "abc", "a9993e364706816aba3e25717850c26c9cd0d89d"},
        {"SHA-256", nullptr, "abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {"Sha384", nullptr, "abc",
         "cb00753f45a35e8bb5a03d699ac65007272c32ab0eded1631a8b605a43ff5bed8086072ba1e7cc2358baeca134c825a7"},
        {"sha512", nullptr, "abc",
         "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a2192992a274fc1a836ba3c23a3feebbd454d4423643ce80e2a9ac94fa54ca49f"},
        {"sha1", "", "", "fbdb1d1b18aa6c08324b7d64b71fb76370690e1d"},
        {"md5", "", "", "74e6f7298a9c2d168935f58c001bad88"},
        // RFC 4231 test case 2.
        {"sha256", "Jefe", "what do ya want for nothing?", "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
        {"sha384", "Jefe", "what do ya want for nothing?",
         "af45d2e376484031617f78d2b58a6b1b9c7ef464f5a01b47e42ec3736322445e8e2240ca5e69e2c78b3239ecfab21649"},
        {"sha512", "Jefe", "what do ya want for nothing?",
         "164b7a7bfcf819e2e395fbe73b56e0a387bd64222e831fd610270cd7ea2505549758bf75c05a994a6d034f65f8f0e6fdcaeab1a34d4a6b4b636e070a38bce737"},
    };
    for (const auto& c : cases) {
        auto algorithm = crypto::digest_algorithm(c.name);
        ASSERT_TRUE(algorithm) << c.name;
        auto message = bytes(c.message);
        std::optional<crypto::ByteView> key;
        // Declared outside the if because the key is a view into it; inside, the bytes would be
        // gone before digest reads them.
        crypto::Bytes key_bytes;
        if (c.key) {
            key_bytes = bytes(c.key);
            key = crypto::ByteView(key_bytes);
        }
        EXPECT_EQ(hex(crypto::digest(*algorithm, {message}, key)), c.expected) << c.name << " " << c.message;
    }
}

TEST(Digest, PartsAreOneMessageAndUnknownNamesRefused) {
    auto a = bytes("a"), bc = bytes("bc");
    // Splitting the message must not change the result: "a" and "bc" give the SHA-256 of "abc".
    EXPECT_EQ(hex(crypto::digest(crypto::DigestAlgorithm::sha256, {a, bc}, std::nullopt)),
              "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    // An unsupported algorithm gives an empty result rather than a default.
    EXPECT_FALSE(crypto::digest_algorithm("sha224"));
    EXPECT_FALSE(crypto::digest_algorithm("sha3-256"));
}

TEST(Aes, NistVectorsBothWays) {
    struct Case {
        bool cbc;
        const char *key, *iv, *plain, *cipher;
    };
    // Keys of 32, 48 and 64 hex digits select AES-128, AES-192 and AES-256. The first CBC row has
    // two blocks, so the second depends on chaining from the first; one block would test the IV
    // alone. Output is as long as the input, so no padding is added.
    const Case cases[] = {
        {false, "2b7e151628aed2a6abf7158809cf4f3c", nullptr, "6bc1bee22e409f96e93d7e117393172a", "3ad77bb40d7a3660a89ecaf32466ef97"},
        {false, "8e73b0f7da0e6452c810f32b809079e562f8ead2522c6b7b", nullptr, "6bc1bee22e409f96e93d7e117393172a",
         "bd334f1d6e45f25ff712a214571fa5cc"},
        {false, "603deb1015ca71be2b73aef0857d77811f352c073b6108d72d9810a30914dff4", nullptr,
         "6bc1bee22e409f96e93d7e117393172a", "f3eed1bdb5d2a03c064b5a7e3db181f8"},
        {true, "2b7e151628aed2a6abf7158809cf4f3c", "000102030405060708090a0b0c0d0e0f",
         "6bc1bee22e409f96e93d7e117393172aae2d8a571e03ac9c9eb76fac45af8e51",
         "7649abac8119b246cee98e9b12e9197d5086cb9b507219ee95db113a917678b2"},
        {true, "603deb1015ca71be2b73aef0857d77811f352c073b6108d72d9810a30914dff4", "000102030405060708090a0b0c0d0e0f",
         "6bc1bee22e409f96e93d7e117393172a", "f58c4c04d6e5f1ba779eabfb5f7bfbd6"},
    };
    for (const auto& c : cases) {
        auto key = unhex(c.key), plain = unhex(c.plain), cipher = unhex(c.cipher);
        std::optional<crypto::ByteView> iv;
        // Kept outside the if for the same reason as the HMAC key: the view must not outlive its
        // bytes.
        crypto::Bytes iv_bytes;
        if (c.iv) {
            iv_bytes = unhex(c.iv);
            iv = crypto::ByteView(iv_bytes);
        }
        // The last argument is true to encrypt and false to decrypt. If the call returned an error
        // text instead of bytes, std::get would throw and fail the test.
        EXPECT_EQ(hex(std::get<crypto::Bytes>(crypto::aes_blocks(c.cbc, key, iv, plain, true))), c.cipher) << c.key;
        EXPECT_EQ(hex(std::get<crypto::Bytes>(crypto::aes_blocks(c.cbc, key, iv, cipher, false))), c.plain) << c.key;
    }
}

TEST(Aes, RefusalsInTheirOrder) {
    // Only the sizes matter here: 16 is a valid key, block and IV size, while 15 and 8 are not.
    crypto::Bytes key16(16), key15(15), block(16), odd(15), iv8(8), iv16(16);
    auto error = [](auto result) { return std::get<std::string>(result); };
    // Data, key and IV are all wrong, and the data is reported. Each following call mends the
    // first remaining problem, which shows the order of the checks: data length, then key length,
    // then IV.
    EXPECT_EQ(error(crypto::aes_blocks(true, key15, std::nullopt, odd, true)), "data is not a whole number of blocks");
    EXPECT_EQ(error(crypto::aes_blocks(true, key15, std::nullopt, block, true)), "Invalid key length");
    EXPECT_EQ(error(crypto::aes_blocks(true, key16, std::nullopt, block, true)), "Invalid initialization vector");
    EXPECT_EQ(error(crypto::aes_blocks(true, key16, crypto::ByteView(iv8), block, true)), "Invalid initialization vector");
    // ECB ignores an IV; an empty input is fine.
    EXPECT_EQ(std::get<crypto::Bytes>(crypto::aes_blocks(false, key16, crypto::ByteView(iv8), block, true)).size(), 16u);
    // Zero bytes are a whole number of blocks, so the result is empty and not an error.
    EXPECT_TRUE(std::get<crypto::Bytes>(crypto::aes_blocks(true, key16, crypto::ByteView(iv16), {}, false)).empty());
}

TEST(RandomBytes, SizesAndVariety) {
    EXPECT_TRUE(crypto::random_bytes(0).empty());
    auto a = crypto::random_bytes(32), b = crypto::random_bytes(32);
    EXPECT_EQ(a.size(), 32u);
    // Two equal draws of 32 random bytes have a chance of 1 in 2^256, so equality means that the
    // generator repeats itself.
    EXPECT_NE(a, b);
}

TEST(Encoding, LenientDecodersAndEncoders) {
    using encoding::decode;
    using encoding::encode;
    // Turns text into bytes under the named encoding and shows them as hex. It dereferences the
    // result unchecked, so the name must be a known one.
    auto enc = [](std::string_view text, std::string_view e) { return encoding::encode_hex(*encode(text, e)); };
    auto dec = [](std::vector<std::uint8_t> b, std::string_view e) { return *decode(b, e); };
    // Hex decoding stops at the first pair that isn't hex and keeps what came before, so the valid
    // 00 after zz is dropped too.
    EXPECT_EQ(enc("48656c6c6fzz00", "hex"), "48656c6c6f");
    // A last digit without a partner is dropped.
    EXPECT_EQ(enc("abc", "hex"), "ab");
    EXPECT_EQ(enc("zz11", "hex"), "");
    EXPECT_EQ(enc("0A1bz0ff", "hex"), "0a1b");
    // Missing padding is accepted, and the next line shows that spaces are skipped.
    EXPECT_EQ(enc("SGVsbG8", "base64"), "48656c6c6f");
    EXPECT_EQ(enc("SGVs bG8=", "base64"), "48656c6c6f");
    // Both base64 names accept both alphabets when decoding; they differ when encoding.
    EXPECT_EQ(enc("-_-_", "base64"), enc("+/+/", "base64"));
    EXPECT_EQ(enc("-_-_", "base64url"), enc("+/+/", "base64"));
    // One base64 character carries six bits, too few for a byte.
    EXPECT_EQ(enc("Q", "base64"), "");
    EXPECT_EQ(enc("\xC3\xA9", "latin1"), "e9");
    // The character is U+0100, and just the low byte of a code point is kept. In the same way
    // U+20AC below gives ac.
    EXPECT_EQ(enc("\xC4\x80", "ascii"), "00");
    EXPECT_EQ(enc("\xE2\x82\xAC", "latin1"), "ac");
    EXPECT_EQ(enc("\xF0\x9F\x98\x80", "latin1"), "00");  // U+1F600, low byte 00
    EXPECT_EQ(dec({1, 2, 3}, "base64"), "AQID");
    // base64url uses - and _ and leaves out the padding; the same two bytes in base64 give "+/8=".
    EXPECT_EQ(dec({0xfb, 0xff}, "base64url"), "-_8");
    EXPECT_EQ(dec({0xfb, 0xff}, "base64"), "+/8=");
    EXPECT_EQ(dec({0xe9}, "latin1"), "\xC3\xA9");
    // Decoding as ascii clears the top bit: 0xe9 & 0x7f = 0x69, which is "i".
    EXPECT_EQ(dec({0xe9}, "ascii"), "i");
    // 0xe9 starts a three-byte sequence that never continues, so it becomes one replacement
    // character, U+FFFD.
    EXPECT_EQ(dec({0xe9}, "utf8"), "\xEF\xBF\xBD");
    EXPECT_EQ(dec({0xef, 0xbb, 0xbf, 0x41}, "utf8"), "\xEF\xBB\xBF" "A");
    EXPECT_EQ(dec({0xde, 0xad}, "hex"), "dead");
    EXPECT_FALSE(encode("x", "utf16le"));
    // Encoding names are matched with their case: "utf8" works above, "UTF8" is unknown.
    EXPECT_FALSE(decode({}, "UTF8"));
}

TEST(Encoding, Utf8MaximalSubparts) {
    // Unicode 15 table 3-8: F1 80 80 E1 80 C2 41 gives three replacements then "A";
    // ED A0 80 (a surrogate) gives three; C0 AF gives two.
    const std::string r = "\xEF\xBF\xBD";
    auto dec = [](std::vector<std::uint8_t> b) { return encoding::utf8_lossy(b); };
    // F1 80 80 and E1 80 are valid beginnings cut short, so each gives one replacement for the
    // whole piece and not one per byte. C2 lacks its second byte, and the 41 after it is still
    // read as "A".
    EXPECT_EQ(dec({0xF1, 0x80, 0x80, 0xE1, 0x80, 0xC2, 0x41}), r + r + r + "A");
    // After ED the second byte may be 9F at most, so A0 can't continue it and the three bytes fail
    // one by one.
    EXPECT_EQ(dec({0xED, 0xA0, 0x80}), r + r + r);
    // C0 can't start a sequence and AF can't stand alone.
    EXPECT_EQ(dec({0xC0, 0xAF}), r + r);
    EXPECT_EQ(dec({0xE2, 0x82}), r);  // cut at the end
    EXPECT_EQ(dec({0xF0, 0x9F, 0x98, 0x80}), "\xF0\x9F\x98\x80");
}

}  // namespace
}  // namespace vorn
