/*
 * Checks the time-based codes for two-step login: their computation from a key and a time step,
 * the text form of secrets, the acceptance of a typed code and the link for authenticator apps.
 * One known key serves throughout, as raw bytes for computing codes and as base32 text where a
 * stored secret is expected. Times are passed in as numbers, so the results don't depend on the
 * real clock.
 */
#include <gtest/gtest.h>

#include "server/auth/totp.hpp"

namespace vorn {
namespace {

const std::string RFC_KEY = "12345678901234567890";

// RFC 6238 Appendix B, SHA-1, cut to six digits.
TEST(Totp, MeetsTheRfcVectors) {
    // Codes are compared as numbers, so leading zeros are missing: 81804 stands for 081804.
    const std::pair<std::uint64_t, std::uint32_t> vectors[] = {
        {59, 287082}, {1111111109, 81804}, {1111111111, 50471}, {1234567890, 5924}, {2000000000, 279037}, {20000000000, 353130},
    };
    for (auto& [time, code] : vectors) {
        EXPECT_EQ(totp_code(RFC_KEY, totp_step(time)), code) << time;
        EXPECT_TRUE(check_totp_code(RFC_KEY, code, totp_step(time)));
    }
}

TEST(Totp, SecretsAreBase32OfTwentyBytes) {
    std::string secret = new_totp_secret();
    // Twenty bytes are 160 bits, and at five bits a character that makes 32 characters with no
    // padding.
    EXPECT_EQ(secret.size(), 32u);
    EXPECT_EQ(secret.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZ234567"), std::string::npos);
    EXPECT_NE(secret, new_totp_secret());
    EXPECT_EQ(decode_totp_secret(secret)->size(), 20u);
    EXPECT_EQ(base32_encode(RFC_KEY), "GEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQ");
}

TEST(Totp, DecodesSecretsLeniently) {
    const std::string plain = "GEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQ";
    const std::string same[] = {
        "gezdgnbvgy3tqojqgezdgnbvgy3tqojq",
        "GEZD GNBV GY3T QOJQ GEZD GNBV GY3T QOJQ",
        "GEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQ====",
        "\tGEZDGNBVGY3TQOJQ\xC2\xA0GEZDGNBVGY3TQOJQ\n",  // tab, no-break space, line feed
        plain + "A",                                       // 33 characters: the extra bits are dropped
    };
    for (auto& s : same) EXPECT_EQ(decode_totp_secret(s), RFC_KEY) << s;
    // The digits 0, 1, 8 and 9 aren't in the base32 alphabet, and a hyphen isn't skipped the way
    // blanks are.
    for (std::string bad : {"GEZD1", "GEZD8", "GEZD0", "GEZD9", "GEZD-GNBV"}) EXPECT_FALSE(decode_totp_secret(bad)) << bad;
}

TEST(Totp, VerifiesCodesOnceWithinOneStepEitherWay) {
    const std::string secret = "GEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQ";
    const std::uint64_t now = 1'700'000'010;
    auto code_at = [&](std::uint64_t step) {
        char text[8];
        std::snprintf(text, sizeof text, "%06u", totp_code(RFC_KEY, step));
        return std::string(text);
    };
    std::uint64_t step = totp_step(now);

    TotpReplayGuard guard;
    // Two steps back lies outside the window, as does two steps ahead at the end of this sequence.
    EXPECT_FALSE(verify_totp(guard, "ann", secret, code_at(step - 2), now));
    EXPECT_TRUE(verify_totp(guard, "ann", secret, code_at(step - 1), now));
    EXPECT_FALSE(verify_totp(guard, "ann", secret, code_at(step - 1), now));  // used
    EXPECT_TRUE(verify_totp(guard, "bo", secret, code_at(step - 1), now));    // per user name
    std::string current = code_at(step);
    std::string spaced = "  " + current.substr(0, 3) + " " + current.substr(3) + "\n";
    EXPECT_TRUE(verify_totp(guard, "ann", secret, spaced, now));
    EXPECT_FALSE(verify_totp(guard, "ann", secret, current, now));
    EXPECT_TRUE(verify_totp(guard, "ann", secret, code_at(step + 1), now));
    EXPECT_FALSE(verify_totp(guard, "ann", secret, code_at(step + 2), now));

    TotpReplayGuard fresh;
    // A hyphen, five digits, seven digits and a sign are refused, though blanks between the digits
    // are allowed.
    for (std::string bad : {current.substr(0, 3) + "-" + current.substr(3), current.substr(1), current + "0", "+" + current.substr(1)})
        EXPECT_FALSE(verify_totp(fresh, "cy", secret, bad, now)) << bad;
    EXPECT_FALSE(verify_totp(fresh, "cy", "GEZD1GNBV", current, now));  // a damaged secret: every code is wrong
    // The refusals above didn't use up the current code.
    EXPECT_TRUE(verify_totp(fresh, "cy", secret, current, now));
}

TEST(Totp, BuildsTheLink) {
    EXPECT_EQ(build_otpauth_url("ann lee!'()*-._~", "ABC"),
              "otpauth://totp/Vorn:ann%20lee!'()*-._~?secret=ABC&issuer=Vorn&algorithm=SHA1&digits=6&period=30");
    // A slash or colon in the name is encoded, so it can't be taken for the separator after the
    // issuer.
    EXPECT_EQ(build_otpauth_url("a/b:c", "X"), "otpauth://totp/Vorn:a%2Fb%3Ac?secret=X&issuer=Vorn&algorithm=SHA1&digits=6&period=30");
}

}  // namespace
}  // namespace vorn
