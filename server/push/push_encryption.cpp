/*
 * Encrypts one push payload for one device and lays out the complete request body. Control runs
 * down encrypt_push_payload(): it checks sizes and keys, agrees on a shared secret, derives an
 * input key from that and the auth secret, then a content key and nonce from the input key and the
 * salt, and seals a single record. A step that fails returns its reason in place of the message.
 */
#include "server/push/push_encryption.hpp"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>

#include <memory>

#include "server/push/p256.hpp"

namespace vorn {

namespace {

// One deleter serves three OpenSSL types; the pointer type picks the overload, so early returns
// free what was made.
struct KdfFree {
    void operator()(EVP_KDF* p) const { EVP_KDF_free(p); }
    void operator()(EVP_KDF_CTX* p) const { EVP_KDF_CTX_free(p); }
    void operator()(EVP_CIPHER_CTX* p) const { EVP_CIPHER_CTX_free(p); }
};

// Secrets on the stack of this file are wiped when they go.
struct Wiped {
    Bytes bytes;
    ~Wiped() {
        if (!bytes.empty()) OPENSSL_cleanse(bytes.data(), bytes.size());
    }
};

Bytes concat(std::string_view label, std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) {
    Bytes out(label.begin(), label.end());
    out.insert(out.end(), a.begin(), a.end());
    out.insert(out.end(), b.begin(), b.end());
    return out;
}

// Returns the ciphertext with the tag behind it. OpenSSL is given no lengths for key and nonce, so
// they must be 16 and 12 bytes.
std::optional<Bytes> aes128gcm_seal(std::span<const std::uint8_t> key, std::span<const std::uint8_t> nonce,
                                    std::span<const std::uint8_t> plain) {
    std::unique_ptr<EVP_CIPHER_CTX, KdfFree> ctx(EVP_CIPHER_CTX_new());
    if (!ctx || EVP_EncryptInit_ex2(ctx.get(), EVP_aes_128_gcm(), key.data(), nonce.data(), nullptr) != 1)
        return std::nullopt;
    Bytes out(plain.size() + kPushTagSize);
    int n = 0, tail = 0;
    if (EVP_EncryptUpdate(ctx.get(), out.data(), &n, plain.data(), static_cast<int>(plain.size())) != 1) return std::nullopt;
    if (EVP_EncryptFinal_ex(ctx.get(), out.data() + n, &tail) != 1) return std::nullopt;
    // The tag exists only after the final call. GCM adds no padding, so 100 plain bytes give n =
    // 100, tail = 0 and a tag at offset 100.
    if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, kPushTagSize, out.data() + n + tail) != 1) return std::nullopt;
    out.resize(static_cast<std::size_t>(n + tail) + kPushTagSize);
    return out;
}

}  // namespace

std::optional<Bytes> hkdf_sha256(std::span<const std::uint8_t> salt, std::span<const std::uint8_t> ikm,
                                 std::span<const std::uint8_t> info, std::size_t length) {
    std::unique_ptr<EVP_KDF, KdfFree> kdf(EVP_KDF_fetch(nullptr, "HKDF", nullptr));
    if (!kdf) return std::nullopt;
    std::unique_ptr<EVP_KDF_CTX, KdfFree> ctx(EVP_KDF_CTX_new(kdf.get()));
    if (!ctx) return std::nullopt;
    char digest[] = "SHA256";
    // These entries only point at the caller's buffers, which must stay alive until the derive
    // call. No mode is set, so HKDF both extracts and expands.
    OSSL_PARAM params[] = {
        OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0),
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, const_cast<std::uint8_t*>(salt.data()), salt.size()),
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, const_cast<std::uint8_t*>(ikm.data()), ikm.size()),
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, const_cast<std::uint8_t*>(info.data()), info.size()),
        OSSL_PARAM_construct_end(),
    };
    Bytes out(length);
    if (EVP_KDF_derive(ctx.get(), out.data(), out.size(), params) != 1) return std::nullopt;
    return out;
}

std::variant<Bytes, std::string> encrypt_push_payload(std::string_view payload,
                                                      std::span<const std::uint8_t> device_public,
                                                      std::span<const std::uint8_t> auth_secret,
                                                      std::span<const std::uint8_t> ephemeral_private,
                                                      std::span<const std::uint8_t> salt) {
    if (salt.size() != kPushSaltSize) return std::string("the salt must have 16 bytes");
    // One record: the payload, the delimiter and the tag must fit the record size.
    if (payload.size() + 1 + kPushTagSize > kPushRecordSize) return std::string("payload too large for one record");
    PKey device = p256_public_key(device_public);
    if (!device) return std::string("bad device key");
    PKey ephemeral = p256_private_key(ephemeral_private);
    if (!ephemeral) return std::string("bad ephemeral key");
    // Both points are written out uncompressed, so a device key given in compressed form leads to
    // the same derived keys.
    Bytes device_point = p256_public_point(device.get());
    Bytes ephemeral_point = p256_public_point(ephemeral.get());
    if (device_point.empty() || ephemeral_point.empty()) return std::string("bad device key");

    auto shared = p256_ecdh_x(ephemeral.get(), device.get());
    if (!shared) return std::string("key agreement failed");
    Wiped ecdh{std::move(*shared)};
    // The length 14 counts the closing zero byte, which a view made from the bare literal would
    // drop. The device's point comes before the sender's; in another order the device would derive
    // a different key.
    Bytes key_info = concat(std::string_view("WebPush: info\0", 14), device_point, ephemeral_point);
    auto ikm_bytes = hkdf_sha256(auth_secret, ecdh.bytes, key_info, 32);
    if (!ikm_bytes) return std::string("key derivation failed");
    Wiped ikm{std::move(*ikm_bytes)};
    auto cek_bytes = hkdf_sha256(salt, ikm.bytes, std::string_view("Content-Encoding: aes128gcm\0", 28), 16);
    // Used as derived: RFC 8188 mixes the record number into the nonce, and the first record's
    // number is 0.
    auto nonce = hkdf_sha256(salt, ikm.bytes, std::string_view("Content-Encoding: nonce\0", 24), 12);
    if (!cek_bytes || !nonce) return std::string("key derivation failed");
    Wiped cek{std::move(*cek_bytes)};

    Bytes plain(payload.begin(), payload.end());
    plain.push_back(0x02);  // the last (and only) record's delimiter, no padding after it
    auto record = aes128gcm_seal(cek.bytes, *nonce, plain);
    if (!record) return std::string("encryption failed");

    Bytes message(salt.begin(), salt.end());
    // The record size goes out big-endian: 4096 becomes 00 00 10 00. Salt, size, length byte and
    // point make 86 bytes, so a payload of 3993 gives 86 + 3993 + 1 + 16 = 4096.
    message.push_back(static_cast<std::uint8_t>(kPushRecordSize >> 24));
    message.push_back(static_cast<std::uint8_t>((kPushRecordSize >> 16) & 0xff));
    message.push_back(static_cast<std::uint8_t>((kPushRecordSize >> 8) & 0xff));
    message.push_back(static_cast<std::uint8_t>(kPushRecordSize & 0xff));
    message.push_back(static_cast<std::uint8_t>(ephemeral_point.size()));
    message.insert(message.end(), ephemeral_point.begin(), ephemeral_point.end());
    message.insert(message.end(), record->begin(), record->end());
    return message;
}

}  // namespace vorn
