/*
 * Handles P-256 keys for key agreement and ES256 signatures on top of OpenSSL. Raw scalars and
 * curve points become EVP keys: both key makers check their input, work out the uncompressed point
 * and end in the same helper. Those keys then serve for the shared secret, signing or checking.
 * Failures come back as null, an empty byte list, nullopt or false, while a failing random source
 * throws.
 */
#include "server/push/p256.hpp"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/obj_mac.h>
#include <openssl/param_build.h>
#include <openssl/rand.h>

#include <algorithm>
#include <array>
#include <stdexcept>

namespace vorn {

namespace {

constexpr std::size_t kScalarSize = 32;
// A format byte and two 32-byte coordinates, x and y.
constexpr std::size_t kPointSize = 65;

// The order n of the P-256 group, big-endian.
constexpr std::array<std::uint8_t, kScalarSize> kOrder = {
    0xFF, 0xFF, 0xFF, 0xFF, 0x00, 0x00, 0x00, 0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
    0xBC, 0xE6, 0xFA, 0xAD, 0xA7, 0x17, 0x9E, 0x84, 0xF3, 0xB9, 0xCA, 0xC2, 0xFC, 0x63, 0x25, 0x51};

// Makes a free function part of the pointer's type. Numbers get BN_clear_free, which wipes them
// first, because one may be a private scalar.
template <class T, void (*Free)(T*)>
struct Deleter {
    void operator()(T* p) const { Free(p); }
};
using BnPtr = std::unique_ptr<BIGNUM, Deleter<BIGNUM, BN_clear_free>>;
using GroupPtr = std::unique_ptr<EC_GROUP, Deleter<EC_GROUP, EC_GROUP_free>>;
using PointPtr = std::unique_ptr<EC_POINT, Deleter<EC_POINT, EC_POINT_free>>;
using BldPtr = std::unique_ptr<OSSL_PARAM_BLD, Deleter<OSSL_PARAM_BLD, OSSL_PARAM_BLD_free>>;
using ParamsPtr = std::unique_ptr<OSSL_PARAM, Deleter<OSSL_PARAM, OSSL_PARAM_free>>;
using PkeyCtxPtr = std::unique_ptr<EVP_PKEY_CTX, Deleter<EVP_PKEY_CTX, EVP_PKEY_CTX_free>>;
using MdCtxPtr = std::unique_ptr<EVP_MD_CTX, Deleter<EVP_MD_CTX, EVP_MD_CTX_free>>;
using SigPtr = std::unique_ptr<ECDSA_SIG, Deleter<ECDSA_SIG, ECDSA_SIG_free>>;

GroupPtr p256_group() { return GroupPtr(EC_GROUP_new_by_curve_name(NID_X9_62_prime256v1)); }

Bytes point_bytes(const EC_GROUP* group, const EC_POINT* point) {
    Bytes out(kPointSize);
    std::size_t n = EC_POINT_point2oct(group, point, POINT_CONVERSION_UNCOMPRESSED, out.data(), out.size(), nullptr);
    if (n != kPointSize) return {};
    return out;
}

// An EVP key from its parts; the private scalar is optional.
PKey key_from(const BIGNUM* scalar, const Bytes& point) {
    BldPtr bld(OSSL_PARAM_BLD_new());
    if (!bld) return nullptr;
    if (!OSSL_PARAM_BLD_push_utf8_string(bld.get(), OSSL_PKEY_PARAM_GROUP_NAME, SN_X9_62_prime256v1, 0)) return nullptr;
    // The builder keeps only pointers to the point and the scalar until OSSL_PARAM_BLD_to_param
    // copies them, so both have to live until then.
    if (!OSSL_PARAM_BLD_push_octet_string(bld.get(), OSSL_PKEY_PARAM_PUB_KEY, point.data(), point.size())) return nullptr;
    if (scalar && !OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_PRIV_KEY, scalar)) return nullptr;
    ParamsPtr params(OSSL_PARAM_BLD_to_param(bld.get()));
    PkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr));
    if (!params || !ctx || EVP_PKEY_fromdata_init(ctx.get()) <= 0) return nullptr;
    EVP_PKEY* key = nullptr;
    int selection = scalar ? EVP_PKEY_KEYPAIR : EVP_PKEY_PUBLIC_KEY;
    if (EVP_PKEY_fromdata(ctx.get(), &key, selection, params.get()) <= 0) return nullptr;
    return PKey(key, EVP_PKEY_free);
}

}  // namespace

bool is_p256_scalar(std::span<const std::uint8_t> scalar) {
    if (scalar.size() != kScalarSize) return false;
    if (std::all_of(scalar.begin(), scalar.end(), [](std::uint8_t b) { return b == 0; })) return false;
    // At equal length, big-endian bytes compare in the same order as the numbers. The order itself
    // is refused too, so the range is 1 to n - 1.
    return std::lexicographical_compare(scalar.begin(), scalar.end(), kOrder.begin(), kOrder.end());
}

// Draws again when out of range instead of reducing modulo n, which would favour some values. A
// redraw is rare, about once in 2^32 draws, since n starts with 32 one bits followed by 32 zero
// bits.
Bytes make_p256_secret() {
    Bytes scalar(kScalarSize);
    do {
        if (RAND_bytes(scalar.data(), static_cast<int>(scalar.size())) != 1)
            throw std::runtime_error("the random source failed");
    } while (!is_p256_scalar(scalar));
    return scalar;
}

PKey p256_private_key(std::span<const std::uint8_t> scalar) {
    if (!is_p256_scalar(scalar)) return nullptr;
    GroupPtr group = p256_group();
    BnPtr d(BN_bin2bn(scalar.data(), static_cast<int>(scalar.size()), nullptr));
    if (!group || !d) return nullptr;
    PointPtr q(EC_POINT_new(group.get()));
    // The scalar in the third place multiplies the curve's generator, which gives the matching
    // public point.
    if (!q || !EC_POINT_mul(group.get(), q.get(), d.get(), nullptr, nullptr, nullptr)) return nullptr;
    Bytes point = point_bytes(group.get(), q.get());
    if (point.empty()) return nullptr;
    return key_from(d.get(), point);
}

PKey p256_public_key(std::span<const std::uint8_t> point) {
    if (point.empty()) return nullptr;
    GroupPtr group = p256_group();
    if (!group) return nullptr;
    PointPtr q(EC_POINT_new(group.get()));
    // oct2point refuses points off the curve; the point at infinity is no key either.
    if (!q || !EC_POINT_oct2point(group.get(), q.get(), point.data(), point.size(), nullptr)) return nullptr;
    if (EC_POINT_is_at_infinity(group.get(), q.get())) return nullptr;
    // A compressed point of 33 bytes is accepted above, so the point is written out again in the
    // 65-byte form.
    Bytes uncompressed = point_bytes(group.get(), q.get());
    if (uncompressed.empty()) return nullptr;
    return key_from(nullptr, uncompressed);
}

Bytes p256_public_point(const EVP_PKEY* key) {
    Bytes out(kPointSize);
    std::size_t n = 0;
    if (!EVP_PKEY_get_octet_string_param(key, OSSL_PKEY_PARAM_PUB_KEY, out.data(), out.size(), &n) || n != kPointSize)
        return {};
    return out;
}

// Both sides reach the same point, as a times bG equals b times aG. The result is its bare x
// coordinate, at 32 bytes with leading zeros kept and no key derivation applied.
std::optional<Bytes> p256_ecdh_x(EVP_PKEY* own_private, EVP_PKEY* peer_public) {
    PkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, own_private, nullptr));
    if (!ctx || EVP_PKEY_derive_init(ctx.get()) <= 0) return std::nullopt;
    if (EVP_PKEY_derive_set_peer(ctx.get(), peer_public) <= 0) return std::nullopt;
    Bytes secret(kScalarSize);
    std::size_t n = secret.size();
    if (EVP_PKEY_derive(ctx.get(), secret.data(), &n) <= 0 || n != kScalarSize) return std::nullopt;
    return secret;
}

std::optional<Bytes> es256_sign(EVP_PKEY* key, std::string_view data) {
    MdCtxPtr md(EVP_MD_CTX_new());
    if (!md || EVP_DigestSignInit_ex(md.get(), nullptr, "SHA256", nullptr, nullptr, key, nullptr) <= 0)
        return std::nullopt;
    std::size_t der_size = 0;
    auto input = reinterpret_cast<const unsigned char*>(data.data());
    // With no buffer this gives only an upper bound. The second call sets der_size to the real
    // length, which may be shorter, so the parser below gets der_size and not der.size().
    if (EVP_DigestSign(md.get(), nullptr, &der_size, input, data.size()) <= 0) return std::nullopt;
    Bytes der(der_size);
    if (EVP_DigestSign(md.get(), der.data(), &der_size, input, data.size()) <= 0) return std::nullopt;
    // OpenSSL signs in DER (an ASN.1 sequence of two integers); JWS wants them side by side.
    const unsigned char* p = der.data();
    SigPtr sig(d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(der_size)));
    if (!sig) return std::nullopt;
    const BIGNUM *r = nullptr, *s = nullptr;
    ECDSA_SIG_get0(sig.get(), &r, &s);
    Bytes raw(2 * kScalarSize);
    // Pads with leading zeros: a 31-byte r still takes bytes 0 to 31, so s starts at 32.
    if (BN_bn2binpad(r, raw.data(), kScalarSize) != kScalarSize) return std::nullopt;
    if (BN_bn2binpad(s, raw.data() + kScalarSize, kScalarSize) != kScalarSize) return std::nullopt;
    return raw;
}

bool es256_verify(EVP_PKEY* key, std::string_view data, std::span<const std::uint8_t> signature) {
    if (signature.size() != 2 * kScalarSize) return false;
    SigPtr sig(ECDSA_SIG_new());
    BIGNUM* r = BN_bin2bn(signature.data(), kScalarSize, nullptr);
    BIGNUM* s = BN_bin2bn(signature.data() + kScalarSize, kScalarSize, nullptr);
    // ECDSA_SIG_set0 takes over r and s only when it succeeds; on each path into this block they
    // are still ours to free, and BN_free accepts null.
    if (!sig || !r || !s || !ECDSA_SIG_set0(sig.get(), r, s)) {
        BN_free(r);
        BN_free(s);
        return false;
    }
    // A null pointer makes i2d_ECDSA_SIG allocate the buffer, which is released with OPENSSL_free
    // below.
    unsigned char* der = nullptr;
    int der_size = i2d_ECDSA_SIG(sig.get(), &der);
    if (der_size <= 0) return false;
    MdCtxPtr md(EVP_MD_CTX_new());
    // Only 1 from EVP_DigestVerify means a match; an error can be negative, which would count as
    // true in a plain test.
    bool ok = md && EVP_DigestVerifyInit_ex(md.get(), nullptr, "SHA256", nullptr, nullptr, key, nullptr) > 0 &&
              EVP_DigestVerify(md.get(), der, static_cast<std::size_t>(der_size),
                               reinterpret_cast<const unsigned char*>(data.data()), data.size()) == 1;
    OPENSSL_free(der);
    return ok;
}

}  // namespace vorn
