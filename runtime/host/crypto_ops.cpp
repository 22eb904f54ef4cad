/*
 * Runs digests, HMAC, AES and random bytes through OpenSSL, with each call creating and freeing
 * its own context. digest_algorithm turns a name into the enum that digest takes, and aes_blocks
 * handles one run of blocks without keeping chaining state for the next. Bad AES arguments come
 * back as text, while the OpenSSL failures that are checked throw std::runtime_error. The one
 * object shared between calls is the HMAC implementation that digest fetches once.
 */
#include "runtime/host/crypto_ops.hpp"

#include <openssl/evp.h>
#include <openssl/core_names.h>
#include <openssl/params.h>
#include <openssl/rand.h>

#include <algorithm>
#include <memory>
#include <stdexcept>

#include "common/ascii_text.hpp"

namespace vorn::crypto {

namespace {

const EVP_MD* evp_md(DigestAlgorithm algorithm) {
    switch (algorithm) {
        case DigestAlgorithm::md5: return EVP_md5();
        case DigestAlgorithm::sha1: return EVP_sha1();
        case DigestAlgorithm::sha256: return EVP_sha256();
        case DigestAlgorithm::sha384: return EVP_sha384();
        case DigestAlgorithm::sha512: return EVP_sha512();
    }
    return EVP_sha256();
}

// The default case stands for 32 bytes; aes_blocks refuses other lengths before it calls this.
const EVP_CIPHER* evp_aes(bool cbc, std::size_t key_length) {
    switch (key_length) {
        case 16: return cbc ? EVP_aes_128_cbc() : EVP_aes_128_ecb();
        case 24: return cbc ? EVP_aes_192_cbc() : EVP_aes_192_ecb();
        default: return cbc ? EVP_aes_256_cbc() : EVP_aes_256_ecb();
    }
}

// These deleters let unique_ptr free the OpenSSL contexts on every way out, including the throws.
struct MdCtxFree {
    void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};
struct MacCtxFree {
    void operator()(EVP_MAC_CTX* c) const { EVP_MAC_CTX_free(c); }
};
struct CipherCtxFree {
    void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};

}  // namespace

// Hyphens are dropped wherever they stand, but other separators stay: "SHA_256" becomes "sha_256"
// and gives nullopt.
std::optional<DigestAlgorithm> digest_algorithm(std::string_view name) {
    std::string norm;
    for (char c : name) {
        if (c == '-') continue;
        norm += ascii_lower_char(c);
    }
    if (norm == "md5") return DigestAlgorithm::md5;
    if (norm == "sha1") return DigestAlgorithm::sha1;
    if (norm == "sha256") return DigestAlgorithm::sha256;
    if (norm == "sha384") return DigestAlgorithm::sha384;
    if (norm == "sha512") return DigestAlgorithm::sha512;
    return std::nullopt;
}

Bytes digest(DigestAlgorithm algorithm, const std::vector<ByteView>& parts, const std::optional<ByteView>& key) {
    const EVP_MD* md = evp_md(algorithm);
    Bytes out(static_cast<std::size_t>(EVP_MD_get_size(md)));
    // A key that is present but empty still selects HMAC; only an absent key gives the plain
    // digest.
    if (key) {
        // Fetched on the first keyed call and kept for the life of the process. A failed fetch is
        // kept as well, so later keyed calls throw too.
        static EVP_MAC* hmac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
        std::unique_ptr<EVP_MAC_CTX, MacCtxFree> ctx(hmac ? EVP_MAC_CTX_new(hmac) : nullptr);
        // HMAC learns its hash by name through this list. The length 0 tells OpenSSL to measure
        // the string itself, and the end entry marks where the list stops.
        OSSL_PARAM params[] = {
            OSSL_PARAM_construct_utf8_string("digest", const_cast<char*>(EVP_MD_get0_name(md)), 0),
            OSSL_PARAM_construct_end(),
        };
        // An empty key is valid HMAC; OpenSSL wants a non-null pointer for it.
        static const unsigned char kNoKey = 0;
        if (!ctx || EVP_MAC_init(ctx.get(), key->empty() ? &kNoKey : key->data(), key->size(), params) != 1)
            throw std::runtime_error("HMAC could not start");
        for (auto part : parts) EVP_MAC_update(ctx.get(), part.data(), part.size());
        std::size_t n = 0;
        EVP_MAC_final(ctx.get(), out.data(), &n, out.size());
        out.resize(n);
        return out;
    }
    std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
    if (!ctx || EVP_DigestInit_ex(ctx.get(), md, nullptr) != 1) throw std::runtime_error("digest could not start");
    for (auto part : parts) EVP_DigestUpdate(ctx.get(), part.data(), part.size());
    unsigned int n = 0;
    EVP_DigestFinal_ex(ctx.get(), out.data(), &n);
    out.resize(n);
    return out;
}

// The checks run in a fixed order, so data of 15 bytes with a bad key reports the data error. ECB
// ignores `iv`.
std::variant<Bytes, std::string> aes_blocks(bool cbc, ByteView key, const std::optional<ByteView>& iv, ByteView blocks,
                                            bool encrypt) {
    if (blocks.size() % 16 != 0) return std::string("data is not a whole number of blocks");
    if (key.size() != 16 && key.size() != 24 && key.size() != 32) return std::string("Invalid key length");
    if (cbc && (!iv || iv->size() != 16)) return std::string("Invalid initialization vector");
    Bytes out(blocks.size());
    // Comes after the checks, so a bad key or vector is reported even when there is no data.
    if (blocks.empty()) return out;
    std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree> ctx(EVP_CIPHER_CTX_new());
    if (!ctx || EVP_CipherInit_ex(ctx.get(), evp_aes(cbc, key.size()), nullptr, key.data(), cbc ? iv->data() : nullptr,
                                  encrypt ? 1 : 0) != 1)
        throw std::runtime_error("cipher could not start");
    // With padding on, encrypting 16 bytes would produce 32 and overrun `out`, and decrypting
    // would check and strip padding from the last block. Off, output and input have the same size.
    EVP_CIPHER_CTX_set_padding(ctx.get(), 0);
    int n = 0, tail = 0;
    if (EVP_CipherUpdate(ctx.get(), out.data(), &n, blocks.data(), static_cast<int>(blocks.size())) != 1 ||
        EVP_CipherFinal_ex(ctx.get(), out.data() + n, &tail) != 1)
        throw std::runtime_error("cipher failed");
    return out;
}

Bytes random_bytes(std::size_t count) {
    Bytes out(count);
    constexpr std::size_t kChunk = 1 << 30;  // RAND_bytes takes an int length
    // Fills in pieces of at most 2^30 bytes: a count of 2.5 * 2^30 takes two full pieces and a
    // half one. A count of 0 makes no call.
    for (std::size_t done = 0; done < count; done += kChunk) {
        std::size_t n = std::min(kChunk, count - done);
        if (RAND_bytes(out.data() + done, static_cast<int>(n)) != 1) throw std::runtime_error("no random bytes available");
    }
    return out;
}

}  // namespace vorn::crypto
