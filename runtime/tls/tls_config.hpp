// The two TLS client configurations every driver connection uses (TLS sockets, secure WebSockets,
// HTTPS requests), chosen by one verify flag, and the certificate verifiers behind them.
//
// Verify on: the server's chain is checked against the system trust store (the OpenSSL default
// paths, so SSL_CERT_FILE / SSL_CERT_DIR can add a test CA), with dates and the server name or IP.
// A self-signed certificate sent alone is reported as "self-signed certificate", Node's wording.
// Verify off: any certificate is accepted; OpenSSL still checks the handshake signature against
// the certificate's key, so the server must hold the private key of what it presents.
//
// Failure texts are made here from the recorded failure kind, never from OpenSSL's own wording, so
// the Node-style message rules (net_errors) see the same words whatever the OpenSSL version says.
#pragma once

#include <boost/asio/ssl.hpp>

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace vorn::tls {

// Why a server certificate was refused.
enum class CertFailure {
    none,
    self_signed,         // sent alone, issuer equals subject
    unknown_issuer,      // the chain leads to no trusted root
    not_valid_for_name,  // the certificate does not cover the server name or IP
    expired,
    not_yet_valid,
    revoked,
    bad_signature,
    other,
};

// The texts of the failure kinds. net_errors matches on these words; keep them stable.
inline constexpr std::string_view kSelfSignedText = "self-signed certificate";
inline constexpr std::string_view kUnknownIssuerText = "invalid peer certificate: UnknownIssuer";
inline constexpr std::string_view kNotValidForNameText = "invalid peer certificate: NotValidForName";
inline constexpr std::string_view kExpiredText = "invalid peer certificate: Expired";

std::string cert_failure_text(CertFailure kind);

struct CertCheck {
    CertFailure failure = CertFailure::none;
    bool ok() const { return failure == CertFailure::none; }
    std::string text() const { return cert_failure_text(failure); }
};

using DerBytes = std::vector<std::uint8_t>;

// Asked once per handshake whether to trust the server. Stateless; any thread.
class CertVerifier {
public:
    virtual ~CertVerifier() = default;
    // The verifier's type name and what it holds, for logs and tests.
    virtual std::string debug_text() const = 0;
    virtual CertCheck check_server_cert(std::span<const std::uint8_t> end_entity, const std::vector<DerBytes>& intermediates,
                                        std::string_view server_name) const = 0;
};

// Trusts every certificate (driver passed rejectUnauthorized: false).
class AcceptAnyCert final : public CertVerifier {
public:
    std::string debug_text() const override { return "AcceptAnyCert(openssl)"; }
    CertCheck check_server_cert(std::span<const std::uint8_t>, const std::vector<DerBytes>&, std::string_view) const override {
        return {};
    }
};

// The system's chain verification: OpenSSL's X509 store of trusted roots, dates, name or IP.
class PlatformVerifier final : public CertVerifier {
public:
    // Takes ownership of one reference of `store`.
    explicit PlatformVerifier(X509_STORE* store);
    ~PlatformVerifier() override;
    PlatformVerifier(const PlatformVerifier&) = delete;
    PlatformVerifier& operator=(const PlatformVerifier&) = delete;

    std::string debug_text() const override { return "PlatformVerifier(system trust store)"; }
    CertCheck check_server_cert(std::span<const std::uint8_t> end_entity, const std::vector<DerBytes>& intermediates,
                                std::string_view server_name) const override;

private:
    X509_STORE* store_;
};

// Wraps the platform verifier so that a self-signed certificate sent alone reads as Node words it.
class NamesSelfSigned final : public CertVerifier {
public:
    explicit NamesSelfSigned(std::shared_ptr<const CertVerifier> inner) : inner_(std::move(inner)) {}
    std::string debug_text() const override { return "NamesSelfSigned(" + inner_->debug_text() + ")"; }
    CertCheck check_server_cert(std::span<const std::uint8_t> end_entity, const std::vector<DerBytes>& intermediates,
                                std::string_view server_name) const override;

private:
    std::shared_ptr<const CertVerifier> inner_;
};

// True when the DER certificate's issuer and subject names are byte-for-byte equal. Reads only the
// element headers on the way; a truncated or malformed certificate gives false.
bool der_issuer_equals_subject(std::span<const std::uint8_t> der);

// One immutable client configuration: TLS 1.2 and 1.3, no client certificate, one verifier.
// Shared by every connection that uses it; the OpenSSL context is thread-safe once built.
class TlsClientConfig {
public:
    TlsClientConfig(bool verify, std::shared_ptr<const CertVerifier> verifier);
    TlsClientConfig(const TlsClientConfig&) = delete;
    TlsClientConfig& operator=(const TlsClientConfig&) = delete;

    bool verify() const { return verify_; }
    const CertVerifier& verifier() const { return *verifier_; }
    boost::asio::ssl::context& context() const { return *context_; }

private:
    bool verify_;
    std::shared_ptr<const CertVerifier> verifier_;
    std::unique_ptr<boost::asio::ssl::context> context_;
};

using TlsConfigResult = std::variant<std::shared_ptr<const TlsClientConfig>, std::string>;

// The process-wide configuration for a verify flag, built on first use (concurrent first callers
// wait for the one build). A build failure is kept as text and returned again, never retried.
TlsConfigResult tls_client_configs(bool verify);

// OpenSSL keeps its own process-wide defaults; kept for the runtime's start-up order.
void install_tls_crypto_provider();

// Prepares one connection before its handshake: server name indication for host names, the name
// or IP the verifier checks, and the record of why verification failed. Returns an empty text, or
// the failure (an OpenSSL allocation failure).
std::string prepare_tls_connection(SSL* ssl, const TlsClientConfig& config, std::string_view server_name);

// The text of a failed handshake: the recorded certificate failure when the verifier refused the
// server, else the transport's own failure text.
std::string tls_handshake_failure_text(SSL* ssl, const boost::system::error_code& ec);

// The same for an asio::ssl::stream or a beast::ssl_stream over any transport.
template <class TlsStream>
std::string prepare_tls_stream(TlsStream& stream, const TlsClientConfig& config, std::string_view server_name) {
    return prepare_tls_connection(stream.native_handle(), config, server_name);
}
template <class TlsStream>
std::string tls_stream_failure_text(TlsStream& stream, const boost::system::error_code& ec) {
    return tls_handshake_failure_text(stream.native_handle(), ec);
}

}  // namespace vorn::tls
