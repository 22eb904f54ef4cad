// A scripted TLS device on loopback serving certificates of the test PKI, for the tls socket
// tests (task and driver level). A test that needs the test CA trusted includes trust_test_ca.hpp.
#pragma once

#include <boost/asio/ssl.hpp>

#include <atomic>
#include <functional>
#include <string>
#include <thread>

#include "tests/fixtures/fetch/tls_peers.hpp"
#include "tests/runtime/net/loopback_peers.hpp"

namespace vorn::test {

namespace ssl = asio::ssl;
using ServerStream = ssl::stream<tcp::socket>;

// A TLS device serving one connection with a certificate of the test PKI; after the handshake
// the test's script runs on the device's own thread with blocking calls.
class TlsDevice {
public:
    explicit TlsDevice(const std::string& cert) : context_(ssl::context::tls_server) {
        const auto& pki = TestPki::get();
        context_.use_certificate_chain_file(pki.path(cert + ".pem"));
        context_.use_private_key_file(pki.path(cert + ".key"), ssl::context::pem);
        port_ = acceptor_.local_endpoint().port();
    }
    ~TlsDevice() {
        if (!thread_.joinable()) return;
        if (!accepted_) {  // wake a device still waiting for its client
            boost::system::error_code ignored;
            tcp::socket poke(io_);
            poke.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port_), ignored);
        }
        thread_.join();
    }
    unsigned short port() const { return port_; }

    void serve(std::function<void(ServerStream&)> script) {
        thread_ = std::thread([this, script = std::move(script)] {
            boost::system::error_code ec;
            tcp::socket socket = acceptor_.accept(ec);
            accepted_ = true;
            if (ec) return;
            ServerStream stream(std::move(socket), context_);
            stream.handshake(ssl::stream_base::server, ec);
            if (!ec) script(stream);
        });
    }

private:
    asio::io_context io_;
    ssl::context context_;
    tcp::acceptor acceptor_{io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)};
    unsigned short port_ = 0;
    std::atomic<bool> accepted_{false};
    std::thread thread_;
};

// Reads until the client's close notification; what arrived before it.
inline std::string read_to_end(ServerStream& stream) {
    std::string out;
    char buffer[4096];
    boost::system::error_code ec;
    while (!ec) {
        std::size_t n = stream.read_some(asio::buffer(buffer), ec);
        out.append(buffer, n);
    }
    return out;
}

}  // namespace vorn::test
