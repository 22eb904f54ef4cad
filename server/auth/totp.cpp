/*
 * Makes and checks the six-digit codes of an authenticator app. A secret is random bytes in
 * base32, shown to the app through the otpauth URL; verify_totp decodes it, computes the code for
 * the time steps around now and compares. A match then has to pass the replay guard, which
 * remembers the last step used by each username under its own mutex.
 */
#include "server/auth/totp.hpp"

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <stdexcept>

#include "server/auth/auth_text.hpp"
#include "server/util/text.hpp"

namespace vorn {

namespace {

constexpr std::string_view ALPHABET = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";
constexpr std::size_t SECRET_BYTES = 20;

// Reads one UTF-8 character; false on an invalid sequence.
bool next_char(std::string_view s, std::size_t& pos, char32_t& c) {
    unsigned char b0 = static_cast<unsigned char>(s[pos]);
    // The first byte gives the length; 0 marks a continuation byte, which can't start a character.
    std::size_t n = b0 < 0x80 ? 1 : b0 >= 0xF0 ? 4 : b0 >= 0xE0 ? 3 : b0 >= 0xC0 ? 2 : 0;
    if (n == 0 || pos + n > s.size()) return false;
    // The mask keeps the payload bits: for a length of 2, 0x7F >> 2 is 0x1F.
    c = n == 1 ? b0 : b0 & (0x7F >> n);
    for (std::size_t i = 1; i < n; ++i) {
        unsigned char b = static_cast<unsigned char>(s[pos + i]);
        if ((b & 0xC0) != 0x80) return false;
        c = (c << 6) | (b & 0x3F);
    }
    pos += n;
    return true;
}

}  // namespace

// Cuts the bits into groups of five, with no "=" at the end. The byte 0x66 is 01100 110: the first
// group is 12, "M", and the rest, filled up to 11000, is 24, "Y".
std::string base32_encode(std::string_view bytes) {
    std::string out;
    std::uint32_t buffer = 0;
    int bits = 0;
    for (unsigned char b : bytes) {
        buffer = (buffer << 8) | b;
        bits += 8;
        while (bits >= 5) {
            out += ALPHABET[(buffer >> (bits - 5)) & 31];
            bits -= 5;
        }
    }
    if (bits > 0) out += ALPHABET[(buffer << (5 - bits)) & 31];
    return out;
}

std::string new_totp_secret() {
    // 20 bytes are 160 bits, which make exactly 32 characters with nothing left over.
    std::string raw(SECRET_BYTES, '\0');
    if (RAND_bytes(reinterpret_cast<unsigned char*>(raw.data()), static_cast<int>(raw.size())) != 1)
        throw std::runtime_error("the random source failed");
    return base32_encode(raw);
}

// Takes the secret as people type it: lower case, spaces and "=" are fine, and any other character
// fails the whole secret. Fewer than 8 bits left at the end are filling and are dropped, so "MY"
// gives back the one byte 0x66.
std::optional<std::string> decode_totp_secret(std::string_view secret) {
    std::string key;
    std::uint32_t buffer = 0;
    int bits = 0;
    for (std::size_t pos = 0; pos < secret.size();) {
        char32_t c = 0;
        if (!next_char(secret, pos, c)) return std::nullopt;
        if (is_white_space(c) || c == '=') continue;
        if (c >= 'a' && c <= 'z') c -= 'a' - 'A';
        std::uint32_t value;
        if (c >= 'A' && c <= 'Z') value = c - 'A';
        else if (c >= '2' && c <= '7') value = 26 + (c - '2');
        else return std::nullopt;
        // At most 7 bits wait here before 5 more come in, so 16 are enough.
        buffer = ((buffer << 5) | value) & 0xFFFF;
        bits += 5;
        if (bits >= 8) {
            key += static_cast<char>((buffer >> (bits - 8)) & 0xFF);
            bits -= 8;
        }
    }
    return key;
}

std::uint32_t totp_code(std::string_view key, std::uint64_t step) {
    unsigned char message[8];
    // The step goes in as eight bytes, highest first, so the loop fills from the end.
    for (int i = 7; i >= 0; --i, step >>= 8) message[i] = static_cast<unsigned char>(step & 0xFF);
    unsigned char mac[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    if (!HMAC(EVP_sha1(), key.data(), static_cast<int>(key.size()), message, sizeof message, mac, &len) || len != 20)
        throw std::runtime_error("HMAC-SHA1 failed");
    // 0 to 15, so the four bytes read from there end at index 18 at the latest, inside the 20.
    unsigned offset = mac[19] & 0x0F;
    std::uint32_t number = (std::uint32_t(mac[offset] & 0x7F) << 24) | (std::uint32_t(mac[offset + 1]) << 16) |
                           (std::uint32_t(mac[offset + 2]) << 8) | std::uint32_t(mac[offset + 3]);
    // Leading zeros are lost: the code "000042" is 42 here, and verify_totp turns the typed digits
    // into a number the same way.
    return number % 1000000;
}

bool check_totp_code(std::string_view key, std::uint32_t code, std::uint64_t step) { return totp_code(key, step) == code; }

std::uint64_t totp_step(std::uint64_t unix_seconds) { return unix_seconds / TOTP_PERIOD_SECONDS; }

bool TotpReplayGuard::accept(const std::string& username, std::uint64_t step) {
    std::lock_guard lock(mutex_);
    auto it = last_step_.find(username);
    // Steps have to rise. Once step 101 has been accepted from a clock running ahead, the code of
    // step 100 is refused too.
    if (it != last_step_.end() && it->second >= step) return false;
    last_step_[username] = step;
    return true;
}

bool verify_totp(TotpReplayGuard& guard, const std::string& username, std::string_view secret, std::string_view code,
                 std::uint64_t unix_seconds) {
    std::string cleaned;
    for (char c : trim_white_space(code))
        if (c != ' ') cleaned += c;
    auto key = decode_totp_secret(secret);
    if (!key || cleaned.size() != 6) return false;
    std::uint32_t number = 0;
    for (char c : cleaned) {
        if (c < '0' || c > '9') return false;
        number = number * 10 + static_cast<std::uint32_t>(c - '0');
    }
    std::uint64_t now = totp_step(unix_seconds);
    // One step either way allows for clocks that differ and slow typing. With periods of 30 s,
    // second 59 lies in step 1, so 0, 1 and 2 are tried.
    for (std::uint64_t step : {now - 1, now, now + 1}) {
        if (step == std::uint64_t(-1)) continue;  // the step before the epoch's first
        // The guard is asked only after a match, so a wrong code can't use up a step.
        if (check_totp_code(*key, number, step)) return guard.accept(username, step);
    }
    return false;
}

// The digits and algorithm named here must agree with totp_code, and the period with totp_step, or
// the app shows codes that don't match.
std::string build_otpauth_url(std::string_view username, std::string_view secret) {
    return "otpauth://totp/Vorn:" + percent_encode_component(username) + "?secret=" + std::string(secret) +
           "&issuer=Vorn&algorithm=SHA1&digits=6&period=30";
}

}  // namespace vorn
