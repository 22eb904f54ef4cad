#include "server/auth/auth_text.hpp"

#include <openssl/evp.h>

#include <memory>
#include <stdexcept>

#include "server/util/text.hpp"

namespace vorn {

namespace {

// Decodes the UTF-8 character at `pos`; an invalid sequence yields U+FFFD and one byte.
char32_t decode_at(std::string_view s, std::size_t pos, std::size_t& length) {
    auto byte = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
    unsigned char b0 = byte(pos);
    length = 1;
    if (b0 < 0x80) return b0;
    std::size_t n = b0 >= 0xF0 ? 4 : b0 >= 0xE0 ? 3 : b0 >= 0xC0 ? 2 : 0;
    if (n == 0 || pos + n > s.size()) return 0xFFFD;
    char32_t c = b0 & (0x7F >> n);
    for (std::size_t i = 1; i < n; ++i) {
        if ((byte(pos + i) & 0xC0) != 0x80) return 0xFFFD;
        c = (c << 6) | (byte(pos + i) & 0x3F);
    }
    length = n;
    return c;
}

}  // namespace

bool is_white_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

std::string_view trim_white_space(std::string_view text) {
    std::size_t begin = 0;
    while (begin < text.size()) {
        std::size_t len = 0;
        if (!is_white_space(decode_at(text, begin, len))) break;
        begin += len;
    }
    // Walk forward remembering where the last non-space character ended.
    std::size_t end = begin;
    for (std::size_t pos = begin; pos < text.size();) {
        std::size_t len = 0;
        bool space = is_white_space(decode_at(text, pos, len));
        pos += len;
        if (!space) end = pos;
    }
    return text.substr(begin, end - begin);
}

std::size_t count_chars(std::string_view text) {
    std::size_t count = 0;
    for (std::size_t pos = 0; pos < text.size(); ++count) {
        std::size_t len = 0;
        decode_at(text, pos, len);
        pos += len;
    }
    return count;
}

std::string sha256_bytes(std::string_view data) {
    // Every signed-in request hashes its session token: the digest is looked up once for the
    // process and each thread keeps its context, instead of a lookup and an allocation per call.
    static EVP_MD* const sha256 = EVP_MD_fetch(nullptr, "SHA256", nullptr);
    thread_local std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    if (!sha256 || !ctx || EVP_DigestInit_ex2(ctx.get(), sha256, nullptr) != 1 ||
        EVP_DigestUpdate(ctx.get(), data.data(), data.size()) != 1 || EVP_DigestFinal_ex(ctx.get(), digest, &len) != 1)
        throw std::runtime_error("SHA-256 failed");
    return std::string(reinterpret_cast<char*>(digest), len);
}

std::string sha256_hex(std::string_view data) { return hex_lower(sha256_bytes(data)); }

}  // namespace vorn
