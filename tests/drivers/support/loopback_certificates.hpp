// A throw-away certificate authority and a server certificate for 127.0.0.1, made in memory with
// OpenSSL when first asked for (a few milliseconds), so that a driver's verifying fetch can reach
// a loopback HTTPS device. The CA is written to a temporary file for SSL_CERT_FILE.
#pragma once

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <unistd.h>

namespace vorn::drivers_test {

// Builds a small chain of trust the first time get() is called: a self-signed CA, then a server
// certificate signed with the CA's key. The constructor drives it all, with make() filling in and
// signing each certificate, extend() adding its extensions, and pem_of() and text_of() turning the
// results into text. The server's certificate and key stay in memory as PEM strings, while the CA
// certificate goes to a file that lasts until static destruction. The CA's private key is freed in
// the constructor, so nothing more can be signed by this CA.
class LoopbackCertificates {
public:
    static const LoopbackCertificates& get() {
        static const LoopbackCertificates certificates;
        return certificates;
    }
    const std::string& server_certificate_pem() const { return server_pem_; }
    const std::string& server_key_pem() const { return server_key_pem_; }
    const std::string& ca_file() const { return ca_file_; }

    ~LoopbackCertificates() {
        // The error_code overload reports failure without throwing, so a file already gone cannot
        // throw out of the destructor.
        std::error_code ec;
        std::filesystem::remove(ca_file_, ec);
    }

private:
    LoopbackCertificates() {
        EVP_PKEY* ca_key = EVP_EC_gen("P-256");
        EVP_PKEY* server_key = EVP_EC_gen("P-256");
        if (!ca_key || !server_key) throw std::runtime_error("EC key generation failed");
        // A null issuer makes the CA its own issuer. Serials 1 and 2 differ because an issuer's
        // name and serial together identify a certificate.
        X509* ca = make(ca_key, "Vorn Driver Test CA", nullptr, ca_key, true, 1);
        X509* server = make(server_key, "127.0.0.1", ca, ca_key, false, 2);
        const std::string ca_pem = pem_of(ca);
        server_pem_ = pem_of(server);
        BIO* bio = BIO_new(BIO_s_mem());
        PEM_write_bio_PrivateKey(bio, server_key, nullptr, nullptr, 0, nullptr, nullptr);
        server_key_pem_ = text_of(bio);
        X509_free(server);
        X509_free(ca);
        EVP_PKEY_free(server_key);
        EVP_PKEY_free(ca_key);
        // The process id keeps test processes running side by side from overwriting or removing
        // each other's CA file.
        ca_file_ = (std::filesystem::temp_directory_path() / ("vorn-driver-test-ca-" + std::to_string(getpid()) + ".pem")).string();
        std::ofstream(ca_file_) << ca_pem;
    }

    static void extend(X509* cert, X509* issuer, int nid, const char* value) {
        X509V3_CTX v3;
        X509V3_set_ctx_nodb(&v3);
        X509V3_set_ctx(&v3, issuer, cert, nullptr, nullptr, 0);
        X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &v3, nid, value);
        if (!ext) throw std::runtime_error("bad certificate extension");
        // X509_add_ext stores a copy, so the extension is still ours to free.
        X509_add_ext(cert, ext, -1);
        X509_EXTENSION_free(ext);
    }

    static X509* make(EVP_PKEY* key, const char* common_name, X509* issuer, EVP_PKEY* signer, bool authority, long serial) {
        X509* cert = X509_new();
        // The version field counts from zero: 2 means X.509 v3, which extensions require.
        X509_set_version(cert, 2);
        ASN1_INTEGER_set(X509_get_serialNumber(cert), serial);
        // Validity starts an hour back, to tolerate small clock differences, and ends 30 days
        // (2,592,000 seconds) from now.
        X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
        X509_gmtime_adj(X509_getm_notAfter(cert), 30L * 24 * 3600);
        X509_set_pubkey(cert, key);
        X509_NAME* name = X509_get_subject_name(cert);
        X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(common_name), -1, -1, 0);
        X509_set_issuer_name(cert, issuer ? X509_get_subject_name(issuer) : name);
        X509* issuer_cert = issuer ? issuer : cert;
        // The server's "keyid" is copied from the issuer's subject key identifier, so the CA must
        // be complete before the server certificate is made.
        extend(cert, issuer_cert, NID_subject_key_identifier, "hash");
        if (authority) {
            extend(cert, issuer_cert, NID_basic_constraints, "critical,CA:TRUE");
            extend(cert, issuer_cert, NID_key_usage, "critical,keyCertSign,cRLSign");
        } else {
            extend(cert, issuer_cert, NID_authority_key_identifier, "keyid");
            extend(cert, issuer_cert, NID_basic_constraints, "CA:FALSE");
            // A client that connects by address matches the IP entry, not the common name.
            extend(cert, issuer_cert, NID_subject_alt_name, "IP:127.0.0.1,DNS:localhost");
            extend(cert, issuer_cert, NID_ext_key_usage, "serverAuth");
        }
        // Signing comes last because the signature covers every field and extension set above.
        if (X509_sign(cert, signer, EVP_sha256()) == 0) throw std::runtime_error("certificate signing failed");
        return cert;
    }

    // Takes ownership of the BIO: the text is copied out first, since freeing the BIO frees its
    // buffer.
    static std::string text_of(BIO* bio) {
        char* data = nullptr;
        long size = BIO_get_mem_data(bio, &data);
        std::string text(data, static_cast<std::size_t>(size));
        BIO_free(bio);
        return text;
    }

    static std::string pem_of(X509* cert) {
        BIO* bio = BIO_new(BIO_s_mem());
        PEM_write_bio_X509(bio, cert);
        return text_of(bio);
    }

    std::string server_pem_;
    std::string server_key_pem_;
    std::string ca_file_;
};

// Makes drivers started from now on in this process trust the loopback CA (besides the system's).
// Call it before the first driver starts: the verifying TLS configuration is built once.
inline bool trust_loopback_ca() {
    // get() has written the file by the time its path is set; the 1 replaces any earlier value.
    return setenv("SSL_CERT_FILE", LoopbackCertificates::get().ca_file().c_str(), 1) == 0;
}

}  // namespace vorn::drivers_test
