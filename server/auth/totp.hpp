// Two-step codes: RFC 6238 time-based one-time passwords, HMAC-SHA1, six digits, 30-second steps.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace vorn {

constexpr std::uint64_t TOTP_PERIOD_SECONDS = 30;

// 20 random bytes as 32 base32 characters (RFC 4648 alphabet, no padding).
std::string new_totp_secret();
std::string base32_encode(std::string_view bytes);

// Lenient: white space and "=" are skipped, lower case is taken as upper case; any other
// character outside the alphabet refuses the secret.
std::optional<std::string> decode_totp_secret(std::string_view secret);

// The six-digit code of a time step (RFC 4226 dynamic truncation, modulo 10^6).
std::uint32_t totp_code(std::string_view key, std::uint64_t step);
bool check_totp_code(std::string_view key, std::uint32_t code, std::uint64_t step);

std::uint64_t totp_step(std::uint64_t unix_seconds);

// The last step accepted per user name, so each code signs in once. Memory only.
class TotpReplayGuard {
public:
    // True, and remembered, when `step` is later than the last step accepted for the user.
    bool accept(const std::string& username, std::uint64_t step);

private:
    std::mutex mutex_;
    std::unordered_map<std::string, std::uint64_t> last_step_;
};

// A code given at sign-in: spaces inside and white space around it don't count; it must be six
// digits and match the step before, at or after now, later than any step this user signed in with.
bool verify_totp(TotpReplayGuard& guard, const std::string& username, std::string_view secret, std::string_view code,
                 std::uint64_t unix_seconds);

// "otpauth://totp/Vorn:{user}?secret=...&issuer=Vorn&algorithm=SHA1&digits=6&period=30"
std::string build_otpauth_url(std::string_view username, std::string_view secret);

}  // namespace vorn
