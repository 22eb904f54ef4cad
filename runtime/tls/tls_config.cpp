/*
 * Sets up outgoing TLS connections and decides whether a server's certificate is accepted.
 * tls_client_configs hands out one shared configuration per verify mode; prepare_tls_connection
 * then has to run on each SSL object before its handshake, because it stores the name to check.
 * During the handshake OpenSSL calls verify_chain_callback in place of its own chain check; that
 * passes the certificates as DER to the configuration's verifier and leaves the verdict in the
 * connection's record. After a failed handshake tls_handshake_failure_text reads the record to
 * give the reason.
 */
#include "runtime/tls/tls_config.hpp"
#include "runtime/tls/tls_config_testing.hpp"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include <mutex>
#include <optional>

namespace vorn::tls {

namespace {

// What one connection's handshake needs from its verifier: the name to check and, afterwards,
// why the certificate was refused. Lives in the SSL object's extra data, freed with it.
struct ConnectionRecord {
    std::string server_name;
    // Stays none until a check refuses the certificate; while it is none, the failure text comes
    // from the connection error instead.
    CertFailure failure = CertFailure::none;
};

void free_record(void*, void* ptr, CRYPTO_EX_DATA*, int, long, void*) { delete static_cast<ConnectionRecord*>(ptr); }

int record_index() {
    static const int index = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, free_record);
    return index;
}

ConnectionRecord* record_of(SSL* ssl) {
    return ssl ? static_cast<ConnectionRecord*>(SSL_get_ex_data(ssl, record_index())) : nullptr;
}

CertFailure failure_of_verify_error(int error) {
    switch (error) {
        case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
        case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
        case X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE:
        // A self-signed certificate counts as an unknown issuer here; NamesSelfSigned gives it its
        // own kind later.
        case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
        case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN:
        case X509_V_ERR_CERT_UNTRUSTED:
        case X509_V_ERR_CERT_REJECTED:
        case X509_V_ERR_INVALID_CA:
        case X509_V_ERR_PATH_LENGTH_EXCEEDED:
        case X509_V_ERR_CERT_CHAIN_TOO_LONG:
            return CertFailure::unknown_issuer;
        case X509_V_ERR_HOSTNAME_MISMATCH:
        case X509_V_ERR_IP_ADDRESS_MISMATCH:
            return CertFailure::not_valid_for_name;
        case X509_V_ERR_CERT_HAS_EXPIRED:
            return CertFailure::expired;
        case X509_V_ERR_CERT_NOT_YET_VALID:
            return CertFailure::not_yet_valid;
        case X509_V_ERR_CERT_REVOKED:
            return CertFailure::revoked;
        case X509_V_ERR_CERT_SIGNATURE_FAILURE:
        case X509_V_ERR_UNABLE_TO_DECRYPT_CERT_SIGNATURE:
        case X509_V_ERR_UNABLE_TO_DECODE_ISSUER_PUBLIC_KEY:
            return CertFailure::bad_signature;
        default:
            return CertFailure::other;
    }
}

// "[::1]" and "::1" both name the IPv6 loopback; certificates hold the bare address.
std::optional<std::string> ip_literal(std::string_view name) {
    // No value means the name is not an address; callers use that to choose between the address
    // check and the host name check, and to decide on server name indication.
    if (name.size() >= 2 && name.front() == '[' && name.back() == ']') name = name.substr(1, name.size() - 2);
    boost::system::error_code ec;
    auto addr = boost::asio::ip::make_address(std::string(name), ec);
    if (ec) return std::nullopt;
    return addr.to_string();
}

struct X509Free {
    void operator()(X509* x) const { X509_free(x); }
};
using X509Ptr = std::unique_ptr<X509, X509Free>;

X509Ptr parse_der(std::span<const std::uint8_t> der) {
    const unsigned char* p = der.data();
    return X509Ptr(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
}

DerBytes to_der(X509* cert) {
    int n = i2d_X509(cert, nullptr);
    if (n <= 0) return {};
    DerBytes out(static_cast<std::size_t>(n));
    unsigned char* p = out.data();
    i2d_X509(cert, &p);
    return out;
}

// The handshake's whole-chain check: hands the chain the server sent to the configuration's
// verifier and records the outcome on the connection.
int verify_chain_callback(X509_STORE_CTX* store_ctx, void* arg) {
    // arg is the this pointer set in the TlsClientConfig constructor, so the configuration has to
    // outlive every handshake made with its context.
    const auto* config = static_cast<const TlsClientConfig*>(arg);
    SSL* ssl = static_cast<SSL*>(X509_STORE_CTX_get_ex_data(store_ctx, SSL_get_ex_data_X509_STORE_CTX_idx()));
    ConnectionRecord* record = record_of(ssl);
    if (!record && config->verify()) {
        // A connection made without prepare_tls_connection has no name to check: refuse it.
        X509_STORE_CTX_set_error(store_ctx, X509_V_ERR_APPLICATION_VERIFICATION);
        return 0;
    }
    X509* leaf = X509_STORE_CTX_get0_cert(store_ctx);
    if (!leaf) {
        if (record) record->failure = CertFailure::other;
        X509_STORE_CTX_set_error(store_ctx, X509_V_ERR_APPLICATION_VERIFICATION);
        return 0;
    }
    DerBytes leaf_der = to_der(leaf);
    std::vector<DerBytes> intermediates;
    if (STACK_OF(X509)* sent = X509_STORE_CTX_get0_untrusted(store_ctx)) {
        // The list sent by the server normally includes the leaf itself. It is left out, by
        // content as well as by pointer, because NamesSelfSigned reads an empty list as a
        // certificate sent alone.
        for (int i = 0; i < sk_X509_num(sent); ++i) {
            X509* cert = sk_X509_value(sent, i);
            if (cert == leaf || X509_cmp(cert, leaf) == 0) continue;
            intermediates.push_back(to_der(cert));
        }
    }
    CertCheck check = config->verifier().check_server_cert(leaf_der, intermediates, record ? record->server_name : "");
    if (record) record->failure = check.failure;
    if (check.ok()) return 1;
    // Only a general code goes to OpenSSL; the precise reason stays in the record.
    X509_STORE_CTX_set_error(store_ctx, X509_V_ERR_APPLICATION_VERIFICATION);
    return 0;
}

// DER element header: one tag byte, then a short or long-form length of up to four bytes.
struct Element {
    std::size_t content = 0;  // offset of the content inside the parent
    std::size_t length = 0;
    std::size_t end() const { return content + length; }
};

// Reads the header at offset at and checks that the content fits in parent; the tag is left to the
// caller. For the bytes 30 82 01 0A at offset 0, first is 0x82, so two length bytes follow: length
// is 266, content 4 and end() 270, and a parent shorter than 270 bytes gives no value.
std::optional<Element> read_element(std::span<const std::uint8_t> parent, std::size_t at) {
    if (at >= parent.size() || parent.size() - at < 2) return std::nullopt;
    std::size_t pos = at + 1;
    std::uint8_t first = parent[pos++];
    std::size_t length = 0;
    if (first < 0x80) {
        length = first;
    } else if (first >= 0x81 && first <= 0x84) {
        std::size_t count = first - 0x80u;
        if (parent.size() - pos < count) return std::nullopt;
        for (std::size_t i = 0; i < count; ++i) length = (length << 8) | parent[pos++];
    } else {
        return std::nullopt;
    }
    // Compared with what is left, not as pos + length, which could wrap where size_t has 32 bits.
    if (length > parent.size() - pos) return std::nullopt;
    return Element{pos, length};
}

}  // namespace

std::string cert_failure_text(CertFailure kind) {
    switch (kind) {
        case CertFailure::none: return {};
        case CertFailure::self_signed: return std::string(kSelfSignedText);
        case CertFailure::unknown_issuer: return std::string(kUnknownIssuerText);
        case CertFailure::not_valid_for_name: return std::string(kNotValidForNameText);
        case CertFailure::expired: return std::string(kExpiredText);
        case CertFailure::not_yet_valid: return "invalid peer certificate: NotValidYet";
        case CertFailure::revoked: return "invalid peer certificate: Revoked";
        case CertFailure::bad_signature: return "invalid peer certificate: BadSignature";
        case CertFailure::other: break;
    }
    return "invalid peer certificate: Other";
}

// Walks the certificate by position, each element starting where the one before ends, until it
// reaches issuer and subject, and compares their bytes. No signature is checked, so the answer may
// only name a refusal, never lift one. A certificate that cannot be walked that far gives false.
bool der_issuer_equals_subject(std::span<const std::uint8_t> der) {
    auto cert = read_element(der, 0);
    if (!cert || cert->length < 2) return false;
    auto cert_content = der.subspan(cert->content, cert->length);
    auto tbs = read_element(cert_content, 0);
    if (!tbs || tbs->length < 1) return false;
    auto body = cert_content.subspan(tbs->content, tbs->length);

    std::size_t pos = 0;
    // The version field may be absent; the serial number is then the first element and pos stays
    // 0.
    if (body[0] == 0xA0) {  // explicit version
        auto version = read_element(body, pos);
        if (!version || version->end() >= body.size()) return false;
        pos = version->end();
    }
    auto serial = read_element(body, pos);
    if (!serial) return false;
    auto algorithm = read_element(body, serial->end());
    if (!algorithm) return false;
    auto issuer = read_element(body, algorithm->end());
    if (!issuer) return false;
    auto validity = read_element(body, issuer->end());
    if (!validity) return false;
    auto subject = read_element(body, validity->end());
    if (!subject) return false;
    // Lengths first: this form of std::equal reads as many bytes from the second range as the
    // first one has.
    if (issuer->length != subject->length) return false;
    return std::equal(body.begin() + static_cast<std::ptrdiff_t>(issuer->content),
                      body.begin() + static_cast<std::ptrdiff_t>(issuer->end()),
                      body.begin() + static_cast<std::ptrdiff_t>(subject->content));
}

// Takes over the store and frees it in the destructor; the caller must not free it.
PlatformVerifier::PlatformVerifier(X509_STORE* store) : store_(store) {}
PlatformVerifier::~PlatformVerifier() { X509_STORE_free(store_); }

CertCheck PlatformVerifier::check_server_cert(std::span<const std::uint8_t> end_entity,
                                              const std::vector<DerBytes>& intermediates,
                                              std::string_view server_name) const {
    X509Ptr leaf = parse_der(end_entity);
    if (!leaf) return {CertFailure::other};
    // The stack holds bare pointers and owned keeps the certificates alive; sk_X509_free later
    // frees the stack alone. An intermediate that does not parse is left out, and the chain then
    // has to verify without it.
    STACK_OF(X509)* chain = sk_X509_new_null();
    std::vector<X509Ptr> owned;
    for (const auto& der : intermediates) {
        if (X509Ptr cert = parse_der(der)) {
            sk_X509_push(chain, cert.get());
            owned.push_back(std::move(cert));
        }
    }
    X509_STORE_CTX* ctx = X509_STORE_CTX_new();
    // Refusal is the starting value, so a context that cannot be made or initialised never passes.
    CertCheck result{CertFailure::other};
    if (ctx && X509_STORE_CTX_init(ctx, store_, leaf.get(), chain) == 1) {
        // Applies OpenSSL's defaults for checking a server's certificate, so one issued only for
        // other uses is refused.
        X509_STORE_CTX_set_default(ctx, "ssl_server");
        X509_VERIFY_PARAM* param = X509_STORE_CTX_get0_param(ctx);
        bool name_set = true;
        if (auto ip = ip_literal(server_name)) {
            name_set = X509_VERIFY_PARAM_set1_ip_asc(param, ip->c_str()) == 1;
        } else {
            X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
            // An empty name matches nothing: a certificate is never trusted without a name check.
            std::string name = server_name.empty() ? std::string("invalid.") : std::string(server_name);
            name_set = X509_VERIFY_PARAM_set1_host(param, name.c_str(), name.size()) == 1;
        }
        if (!name_set) {
            result = {CertFailure::not_valid_for_name};
        } else if (X509_verify_cert(ctx) == 1) {
            result = {};
        } else {
            result = {failure_of_verify_error(X509_STORE_CTX_get_error(ctx))};
        }
    }
    X509_STORE_CTX_free(ctx);
    sk_X509_free(chain);
    return result;
}

// Only rewords a refusal. For a lone certificate whose issuer equals its subject, an inner
// unknown_issuer becomes self_signed, and so does any other inner reason, such as expired. With
// intermediates present the inner verdict stands.
CertCheck NamesSelfSigned::check_server_cert(std::span<const std::uint8_t> end_entity,
                                             const std::vector<DerBytes>& intermediates,
                                             std::string_view server_name) const {
    CertCheck inner = inner_->check_server_cert(end_entity, intermediates, server_name);
    if (inner.ok() || !intermediates.empty()) return inner;
    if (der_issuer_equals_subject(end_entity)) return {CertFailure::self_signed};
    return inner;
}

TlsClientConfig::TlsClientConfig(bool verify, std::shared_ptr<const CertVerifier> verifier)
    : verify_(verify),
      verifier_(std::move(verifier)),
      context_(std::make_unique<boost::asio::ssl::context>(boost::asio::ssl::context::tls_client)) {
    SSL_CTX* ctx = context_->native_handle();
    SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
    SSL_CTX_set_max_proto_version(ctx, TLS1_3_VERSION);
    // Verify off still runs the callback (it accepts everything) so the shape stays one.
    SSL_CTX_set_verify(ctx, verify_ ? SSL_VERIFY_PEER : SSL_VERIFY_NONE, nullptr);
    SSL_CTX_set_cert_verify_callback(ctx, verify_chain_callback, this);
}

TlsConfigResult build_tls_client_config(bool verify) {
    // OpenSSL keeps errors in a queue per thread; clearing it keeps leftovers from being taken for
    // the failure of a later call.
    ERR_clear_error();
    if (!verify) return std::make_shared<const TlsClientConfig>(false, std::make_shared<AcceptAnyCert>());
    X509_STORE* store = X509_STORE_new();
    if (!store) return std::string("no trust store could be made");
    // The system trust folder, plus SSL_CERT_FILE / SSL_CERT_DIR when set.
    if (X509_STORE_set_default_paths(store) != 1) {
        X509_STORE_free(store);
        return std::string("the system trust store could not be read");
    }
    ERR_clear_error();  // a missing default file is not an error while the folder exists
    auto platform = std::make_shared<const PlatformVerifier>(store);
    return std::make_shared<const TlsClientConfig>(true, std::make_shared<NamesSelfSigned>(std::move(platform)));
}

// Builds each mode once and keeps the result for the life of the process. A failure is kept too
// and not tried again, and changes to SSL_CERT_FILE or SSL_CERT_DIR after the first verifying call
// are not seen.
TlsConfigResult tls_client_configs(bool verify) {
    static std::once_flag once[2];
    static std::optional<TlsConfigResult> slots[2];
    std::size_t i = verify ? 1 : 0;
    std::call_once(once[i], [&] {
        try {
            slots[i] = build_tls_client_config(verify);
        } catch (const std::exception& e) {
            // Caught inside call_once, since an exception leaving it would keep the flag unset and
            // the next call would build again.
            slots[i] = std::string(e.what());
        }
    });
    return *slots[i];
}

void install_tls_crypto_provider() {
    static std::once_flag once;
    std::call_once(once, [] { OPENSSL_init_ssl(OPENSSL_INIT_LOAD_SSL_STRINGS | OPENSSL_INIT_LOAD_CRYPTO_STRINGS, nullptr); });
}

// Returns an empty string on success. A second call on the same SSL object reuses the record, with
// the new name and the old verdict cleared.
std::string prepare_tls_connection(SSL* ssl, const TlsClientConfig&, std::string_view server_name) {
    if (!ssl) return "no TLS connection";
    auto* record = record_of(ssl);
    if (!record) {
        record = new ConnectionRecord;
        // Once this succeeds the SSL object owns the record and free_record deletes it; until then
        // it has to be deleted by hand.
        if (SSL_set_ex_data(ssl, record_index(), record) != 1) {
            delete record;
            return "the TLS connection could not be prepared";
        }
    }
    record->server_name = std::string(server_name);
    record->failure = CertFailure::none;
    // Server name indication only for host names: RFC 6066 forbids IP literals there.
    if (!server_name.empty() && !ip_literal(server_name)) {
        std::string name(server_name);
        if (SSL_set_tlsext_host_name(ssl, name.c_str()) != 1) return "the TLS server name could not be set";
    }
    return {};
}

std::string tls_handshake_failure_text(SSL* ssl, const boost::system::error_code& ec) {
    // The record comes first because ec only says that verification failed. An expired certificate
    // gives its own text here, while a connection reset before the check leaves failure at none
    // and gives ec's message.
    if (auto* record = record_of(ssl); record && record->failure != CertFailure::none) return cert_failure_text(record->failure);
    return ec.message();
}

}  // namespace vorn::tls
