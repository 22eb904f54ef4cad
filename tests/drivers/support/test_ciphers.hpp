// The tests' own AES and MD5 (OpenSSL), to build and read what encrypted devices exchange without
// the driver's code.
#pragma once

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <stdexcept>
#include <cstdio>
#include <string>

namespace vorn::drivers_test {

// AES over `data` with the given cipher; with `padding` false, `data` must be whole blocks.
inline std::string aes(const EVP_CIPHER* cipher, bool encrypt, const std::string& key, const std::string& iv,
                       const std::string& data, bool padding) {
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    // Padding can lengthen the result by up to one block, so there are 16 spare bytes; the real
    // length is set at the end.
    std::string out(data.size() + 16, '\0');
    int n = 0, tail = 0;
    auto* k = reinterpret_cast<const unsigned char*>(key.data());
    auto* v = reinterpret_cast<const unsigned char*>(iv.data());
    // An empty `iv` becomes a null pointer, as ECB takes none. The && chain stops at the first
    // call that fails.
    bool ok = EVP_CipherInit_ex2(ctx, cipher, k, iv.empty() ? nullptr : v, encrypt ? 1 : 0, nullptr) == 1 &&
              EVP_CIPHER_CTX_set_padding(ctx, padding ? 1 : 0) == 1 &&
              EVP_CipherUpdate(ctx, reinterpret_cast<unsigned char*>(out.data()), &n,
                               reinterpret_cast<const unsigned char*>(data.data()), int(data.size())) == 1 &&
              EVP_CipherFinal_ex(ctx, reinterpret_cast<unsigned char*>(out.data()) + n, &tail) == 1;
    // Freed before the throw below, so a failed run does not leak the context.
    EVP_CIPHER_CTX_free(ctx);
    if (!ok) throw std::runtime_error("AES failed");
    // `n` comes from the update and `tail` from the final step: 20 bytes encrypted with padding
    // give 16 + 16, so the 36-byte buffer shrinks to 32.
    out.resize(n + tail);
    return out;
}

inline std::string aes_128_cbc(bool encrypt, const std::string& key, const std::string& iv, const std::string& data,
                               bool padding = true) {
    return aes(EVP_aes_128_cbc(), encrypt, key, iv, data, padding);
}

// ECB without padding, AES-128 or AES-256 by the key's length.
inline std::string aes_ecb(bool encrypt, const std::string& key, const std::string& data) {
    // A 32-byte key picks AES-256 and every other length AES-128, so the key has to be 16 or 32
    // bytes.
    return aes(key.size() == 32 ? EVP_aes_256_ecb() : EVP_aes_128_ecb(), encrypt, key, "", data, false);
}

// Gives the 16 raw digest bytes; hex_text makes the usual 32 characters of them.
inline std::string md5(const std::string& data) {
    unsigned char digest[16];
    unsigned int size = 0;
    if (EVP_Digest(data.data(), data.size(), digest, &size, EVP_md5(), nullptr) != 1) throw std::runtime_error("MD5 failed");
    return std::string(reinterpret_cast<char*>(digest), size);
}

// SHA-256, HMAC-SHA256 and their usual spellings, for signatures recomputed from a vendor's recipe.
inline std::string sha256_digest(const std::string& data) {
    unsigned char digest[32];
    unsigned int size = 0;
    if (EVP_Digest(data.data(), data.size(), digest, &size, EVP_sha256(), nullptr) != 1) throw std::runtime_error("SHA-256 failed");
    return std::string(reinterpret_cast<char*>(digest), size);
}

// Gives 32 raw bytes, to be passed on to hex_text or base64_text where a signature is sent as
// text.
inline std::string hmac_sha256_digest(const std::string& key, const std::string& data) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    if (!HMAC(EVP_sha256(), key.data(), int(key.size()), reinterpret_cast<const unsigned char*>(data.data()), data.size(), digest, &size))
        throw std::runtime_error("HMAC failed");
    return std::string(reinterpret_cast<char*>(digest), size);
}

inline std::string hex_text(const std::string& bytes) {
    std::string out;
    // Two digits and the terminating NUL that snprintf writes.
    char pair[3];
    // Taken as unsigned: a negative char such as 0xE9 would widen to ffffffe9 and be cut to "ff".
    for (unsigned char c : bytes) {
        std::snprintf(pair, sizeof pair, "%02x", c);
        out += pair;
    }
    return out;
}

inline std::string base64_text(const std::string& bytes) {
    // Four characters for every started group of 3 bytes, plus the NUL that EVP_EncodeBlock adds:
    // 4 bytes need 8 + 1, and the resize drops the NUL.
    std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
    int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), reinterpret_cast<const unsigned char*>(bytes.data()), int(bytes.size()));
    out.resize(n);
    return out;
}

inline std::string from_base64_text(const std::string& text) {
    std::string out(3 * (text.size() / 4) + 3, '\0');
    int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()), reinterpret_cast<const unsigned char*>(text.data()), int(text.size()));
    if (n < 0) throw std::runtime_error("not base64");
    // EVP_DecodeBlock counts the padding as decoded zero bytes: "TQ==" gives n = 3, and taking off
    // its two '=' leaves the single byte "M".
    std::size_t pad = 0;
    if (!text.empty() && text.back() == '=') ++pad;
    if (text.size() > 1 && text[text.size() - 2] == '=') ++pad;
    out.resize(std::size_t(n) - pad);
    return out;
}

}  // namespace vorn::drivers_test
