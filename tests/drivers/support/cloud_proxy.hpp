// A vendor's cloud for the drivers that reach one. The drivers call the services' real host names;
// the test reaches them the way a user behind a proxy would: while a CloudProxy lives, HTTPS_PROXY
// points at its loopback port, each CONNECT is answered with 200 and its tunnel is spliced to one
// HttpDevice, whose TLS certificate is made during the handshake for the name the driver asked for
// (SNI), signed by the test CA that the program trusts (trust_test_ca.hpp). The responder sees
// every service's requests; `req.header("host")` tells them apart.
#pragma once

#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "tests/drivers/support/http_device.hpp"
#include "tests/fixtures/fetch/tls_peers.hpp"
#include "tests/fixtures/fetch/trust_test_ca.hpp"

namespace vorn::drivers_test {

// Server certificates for any host name, signed by the test CA; made on first use of a name.
class CloudCertificates {
public:
    CloudCertificates() {
        // Any missing or unreadable piece stops construction, so the handshake callback can count
        // on all three pointers being set.
        const auto& pki = test::TestPki::get();
        ca_cert_.reset(read_pem<X509>(pki.path("ca.pem"), PEM_read_X509));
        ca_key_.reset(read_pem<EVP_PKEY>(pki.path("ca.key"), PEM_read_PrivateKey));
        // One P-256 key serves every host name; only the certificates differ, so a new name costs
        // a signature and no key generation.
        leaf_key_.reset(EVP_EC_gen("P-256"));
        if (!ca_cert_ || !ca_key_ || !leaf_key_) throw std::runtime_error("test CA could not be read");
    }

    // Gives the handshake the certificate for the name the client sent (SNI).
    void serve_from(boost::asio::ssl::context& tls) {
        // OpenSSL keeps the raw `this`, so this object must stay at its address and outlive the
        // context and every handshake made from it.
        SSL_CTX_set_cert_cb(tls.native_handle(), &CloudCertificates::choose, this);
    }

private:
    struct X509Free {
        void operator()(X509* x) const { X509_free(x); }
    };
    struct KeyFree {
        void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
    };

    // PEM_read_X509 and PEM_read_PrivateKey take the same four arguments, so one template serves
    // both. Returns null if the file cannot be opened or parsed; otherwise the caller owns the
    // result.
    template <class T, class Reader>
    static T* read_pem(const std::string& path, Reader reader) {
        FILE* file = std::fopen(path.c_str(), "r");
        if (!file) return nullptr;
        T* value = reader(file, nullptr, nullptr, nullptr);
        std::fclose(file);
        return value;
    }

    // Runs inside the handshake, once the client's hello is known. Returning 1 lets the handshake
    // go on with the certificate and key just set; returning 0 aborts it. A client that sends no
    // SNI gets the certificate for "localhost".
    static int choose(SSL* ssl, void* self) {
        const char* name = SSL_get_servername(ssl, TLSEXT_NAMETYPE_host_name);
        auto* certs = static_cast<CloudCertificates*>(self);
        X509* cert = certs->certificate_for(name ? name : "localhost");
        if (!cert) return 0;
        return SSL_use_certificate(ssl, cert) == 1 && SSL_use_PrivateKey(ssl, certs->leaf_key_.get()) == 1 ? 1 : 0;
    }

    // The map keeps ownership and entries are never removed, so the returned pointer stays valid
    // after the lock is released. The lock also covers make(), which changes serial_. If make()
    // fails the slot stays empty and the next request for that name tries again.
    X509* certificate_for(const std::string& name) {
        std::lock_guard lock(mutex_);
        auto& slot = made_[name];
        if (!slot) slot.reset(make(name));
        return slot.get();
    }

    X509* make(const std::string& name) {
        X509* cert = X509_new();
        // X.509 versions count from zero, so 2 means v3, the version that allows the extensions
        // added below.
        X509_set_version(cert, 2);
        // Incremented before use, so the first certificate gets 0x5001 and no two from this object
        // share a serial.
        ASN1_INTEGER_set(X509_get_serialNumber(cert), static_cast<long>(++serial_));
        // Valid from one hour ago until one day ahead, which tolerates a small clock difference.
        X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
        X509_gmtime_adj(X509_getm_notAfter(cert), 86400);
        // The issuer must equal the CA's subject for the client to link this certificate to the CA
        // it trusts.
        X509_set_issuer_name(cert, X509_get_subject_name(ca_cert_.get()));
        X509_NAME* subject = X509_get_subject_name(cert);
        X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(name.c_str()), -1, -1, 0);
        X509_set_pubkey(cert, leaf_key_.get());
        X509V3_CTX v3;
        X509V3_set_ctx_nodb(&v3);
        X509V3_set_ctx(&v3, ca_cert_.get(), cert, nullptr, nullptr, 0);
        // Clients match the host name against the subject alternative name, so the CN alone would
        // not be enough. The string is a named variable because the list below holds only its
        // c_str().
        const std::string san = "DNS:" + name;
        for (auto [nid, value] : {std::pair{NID_subject_alt_name, san.c_str()}, std::pair{NID_basic_constraints, "CA:FALSE"},
                                  std::pair{NID_ext_key_usage, "serverAuth"}}) {
            X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &v3, nid, value);
            if (ext) X509_add_ext(cert, ext, -1);
            // X509_add_ext stores a copy, so the original is freed here; freeing null does
            // nothing.
            X509_EXTENSION_free(ext);
        }
        // Signing comes last because the signature covers all the fields and extensions set above.
        if (X509_sign(cert, ca_key_.get(), EVP_sha256()) == 0) {
            X509_free(cert);
            return nullptr;
        }
        return cert;
    }

    std::unique_ptr<X509, X509Free> ca_cert_;
    std::unique_ptr<EVP_PKEY, KeyFree> ca_key_;
    std::unique_ptr<EVP_PKEY, KeyFree> leaf_key_;
    std::mutex mutex_;
    std::map<std::string, std::unique_ptr<X509, X509Free>> made_;
    unsigned long serial_ = 0x5000;
};

class CloudProxy {
public:
    // Port 0 lets the system pick a free port, which is then read back for the proxy address. The
    // acceptor is already listening when HTTPS_PROXY is set, so an early connection waits in the
    // queue until the thread runs.
    explicit CloudProxy(HttpDevice::Responder responder)
        : tls_(server_context(certificates_)),
          service_(std::move(responder), &tls_),
          acceptor_(io_, {boost::asio::ip::make_address("127.0.0.1"), 0}) {
        std::string address = "http://127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port());
        setenv("HTTPS_PROXY", address.c_str(), 1);
        // The other spellings could take precedence over HTTPS_PROXY, and a NO_PROXY entry could
        // send a host past the proxy.
        for (const char* name : {"https_proxy", "ALL_PROXY", "all_proxy", "NO_PROXY", "no_proxy"}) unsetenv(name);
        boost::asio::co_spawn(io_, accept_loop(), boost::asio::detached);
        thread_ = std::thread([this] { io_.run(); });
    }
    ~CloudProxy() {
        unsetenv("HTTPS_PROXY");
        // stop() makes run() return even with tunnels open, and the join ensures no coroutine is
        // running when the members are destroyed. HTTPS_PROXY is removed, not put back to an
        // earlier value.
        io_.stop();
        thread_.join();
    }
    CloudProxy(const CloudProxy&) = delete;
    CloudProxy& operator=(const CloudProxy&) = delete;

    // The services behind the tunnels: their requests, next(), wait_count(), respond_with().
    HttpDevice& service() { return service_; }
    // "host:port" of every CONNECT, in arrival order.
    std::vector<std::string> tunnels() const {
        std::lock_guard lock(mutex_);
        return tunnels_;
    }
    // An outage in front of every service: CONNECT is answered with 502 while this is true.
    void refuse_tunnels(bool refuse) {
        std::lock_guard lock(mutex_);
        // Read once per CONNECT, so tunnels already open carry on.
        refusing_ = refuse;
    }

private:
    using tcp = boost::asio::ip::tcp;
    static boost::asio::ssl::context server_context(CloudCertificates& certificates) {
        boost::asio::ssl::context tls(boost::asio::ssl::context::tls_server);
        certificates.serve_from(tls);
        return tls;
    }
    static constexpr std::size_t kMaxConnectHead = 8192;

    boost::asio::awaitable<void> accept_loop() {
        for (;;) {
            auto [ec, socket] = co_await acceptor_.async_accept(boost::asio::as_tuple(boost::asio::use_awaitable));
            if (ec) co_return;
            // Each tunnel is its own coroutine, so a slow client does not hold up the next accept.
            boost::asio::co_spawn(io_, tunnel(std::move(socket)), boost::asio::detached);
        }
    }

    boost::asio::awaitable<void> tunnel(tcp::socket client) {
        using boost::asio::as_tuple;
        using boost::asio::use_awaitable;
        std::string head;
        // A head that passes kMaxConnectHead without a blank line ends in an error, and the socket
        // closes as the coroutine returns.
        auto [read_ec, n] = co_await boost::asio::async_read_until(client, boost::asio::dynamic_buffer(head, kMaxConnectHead), "\r\n\r\n",
                                                                   as_tuple(use_awaitable));
        if (read_ec) co_return;
        std::string line = head.substr(0, head.find("\r\n"));
        // The read may take in more than the head; n counts up to and including the blank line, so
        // what follows is the start of the tunnelled data.
        std::string rest = head.substr(n);
        bool refused = false;
        if (line.rfind("CONNECT ", 0) == 0) {
            std::lock_guard lock(mutex_);
            // For "CONNECT api.test:443 HTTP/1.1" the next space is at 20, so 20 - 8 = 12
            // characters are kept: "api.test:443". Refused tunnels are recorded too; requests
            // other than CONNECT are not, though they also get the 502.
            tunnels_.push_back(line.substr(8, line.find(' ', 8) - 8));
            refused = refusing_;
        } else {
            refused = true;
        }
        if (refused) {
            co_await boost::asio::async_write(client, boost::asio::buffer(std::string("HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\n\r\n")),
                                              as_tuple(use_awaitable));
            co_return;
        }
        tcp::socket upstream(io_);
        // Connecting before the 200 means the client is told of a tunnel only once the service
        // side is open.
        auto [connect_ec] = co_await upstream.async_connect({boost::asio::ip::make_address("127.0.0.1"), service_.port()}, as_tuple(use_awaitable));
        if (connect_ec) co_return;
        co_await boost::asio::async_write(client, boost::asio::buffer(std::string("HTTP/1.1 200 Connection established\r\n\r\n")),
                                          as_tuple(use_awaitable));
        if (!rest.empty()) co_await boost::asio::async_write(upstream, boost::asio::buffer(rest), as_tuple(use_awaitable));
        // Both directions share the sockets, which live until the later of the two pumps finishes.
        auto both = std::make_shared<std::pair<tcp::socket, tcp::socket>>(std::move(client), std::move(upstream));
        boost::asio::co_spawn(io_, pump(both, true), boost::asio::detached);
        co_await pump(both, false);
    }

    // Copies one direction until either side ends, then closes both.
    static boost::asio::awaitable<void> pump(std::shared_ptr<std::pair<tcp::socket, tcp::socket>> both, bool to_service) {
        auto& from = to_service ? both->first : both->second;
        auto& to = to_service ? both->second : both->first;
        char buf[16384];
        for (;;) {
            auto [ec, got] = co_await from.async_read_some(boost::asio::buffer(buf), boost::asio::as_tuple(boost::asio::use_awaitable));
            if (ec) break;
            auto [wec, _] = co_await boost::asio::async_write(to, boost::asio::buffer(buf, got), boost::asio::as_tuple(boost::asio::use_awaitable));
            if (wec) break;
        }
        // Closing both sockets makes the other direction's pending read or write fail, so that
        // pump ends too. It then closes them again, and the error code overload keeps that from
        // throwing.
        boost::system::error_code ignored;
        both->first.close(ignored);
        both->second.close(ignored);
    }

    // The order matters: tls_ holds a pointer to certificates_ and service_ is given one to tls_,
    // so each is built before its user and destroyed after it.
    CloudCertificates certificates_;
    boost::asio::ssl::context tls_;
    HttpDevice service_;
    boost::asio::io_context io_;
    tcp::acceptor acceptor_;
    // Guards tunnels_ and refusing_, which the proxy thread and the test's thread both use.
    mutable std::mutex mutex_;
    std::vector<std::string> tunnels_;
    bool refusing_ = false;
    std::thread thread_;
};

}  // namespace vorn::drivers_test
