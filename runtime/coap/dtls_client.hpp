// A DTLS 1.2 client with a pre-shared key over a connected UDP socket, for CoAP gateways.
// OpenSSL runs on memory BIOs: each datagram read from the socket is fed to it, and whatever it
// wants to send goes out as one datagram. Everything runs on the owning io_context's thread.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/udp.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <variant>
#include <vector>

typedef struct ssl_st SSL;
typedef struct ssl_ctx_st SSL_CTX;

namespace vorn {

class DtlsConnection {
public:
    DtlsConnection(boost::asio::ip::udp::socket socket, SSL_CTX* ctx, SSL* ssl);
    ~DtlsConnection();
    DtlsConnection(const DtlsConnection&) = delete;
    DtlsConnection& operator=(const DtlsConnection&) = delete;

    // Encrypts one datagram and sends it; the failure text, or empty on success.
    std::string send(const std::vector<std::uint8_t>& plain);

    // Waits for the next application datagram; its bytes, or the failure text.
    boost::asio::awaitable<std::variant<std::vector<std::uint8_t>, std::string>> receive();

    // Ends the connection: pending reads complete with an error.
    void close();

    boost::asio::ip::udp::socket& socket() { return socket_; }

private:
    friend boost::asio::awaitable<std::variant<std::shared_ptr<DtlsConnection>, std::string>> dtls_connect(
        boost::asio::any_io_executor, std::string, std::uint16_t, std::string, std::string);
    std::string flush();  // sends what OpenSSL wrote, as one datagram
    boost::asio::awaitable<std::string> handshake();

    std::string identity_;
    std::string key_;
    friend unsigned int dtls_psk_callback(SSL*, const char*, char*, unsigned int, unsigned char*, unsigned int);

    boost::asio::ip::udp::socket socket_;
    SSL_CTX* ctx_;
    SSL* ssl_;
    std::vector<std::uint8_t> buffer_;  // one datagram of 65,536 bytes at most, then its plain text
    std::vector<std::vector<std::uint8_t>> ready_;  // datagrams decrypted but not yet taken
};

// Binds, resolves, connects and runs the handshake: identity and key as given (the key's bytes
// as they are), cipher suites TLS_PSK_WITH_AES_128_CCM_8 then TLS_PSK_WITH_AES_128_GCM_SHA256.
// Failure texts: the bind error's text, "connect {code} {host}:{port}", "DTLS handshake failed: {}".
boost::asio::awaitable<std::variant<std::shared_ptr<DtlsConnection>, std::string>> dtls_connect(
    boost::asio::any_io_executor executor, std::string host, std::uint16_t port, std::string identity,
    std::string key);

}  // namespace vorn
