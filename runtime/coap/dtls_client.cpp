/*
 * Runs OpenSSL's DTLS 1.2 client over a connected UDP socket by passing bytes through two memory
 * BIOs. dtls_connect opens the socket, sets up the SSL objects and drives the handshake, during
 * which the callback hands OpenSSL the identity and key. After that, send encrypts and flushes,
 * while receive feeds datagrams in and queues the decrypted ones. Handshake and receive read into
 * the same buffer, so only one of them may be waiting at a time.
 */
#include "runtime/coap/dtls_client.hpp"

#include <boost/asio.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <cstring>

#include "runtime/net_errors.hpp"

namespace vorn {

namespace asio = boost::asio;
using udp = asio::ip::udp;
using namespace asio::experimental::awaitable_operators;

namespace {

// A UDP length field has 16 bits, so no datagram is cut short by this buffer.
constexpr std::size_t kDatagramBuffer = 65536;
constexpr long kLinkMtu = 1400;  // memory BIOs can't ask the path; 1400 leaves room for IPv6 and tunnels

// OpenSSL's own words for the latest failure, or `fallback` when it left none.
std::string ssl_failure_text(const char* fallback) {
    std::string text;
    // Empties the thread's error queue, oldest entry first, so two entries read as "first; second"
    // and none is left for a later call.
    while (unsigned long code = ERR_get_error()) {
        char buf[256];
        ERR_error_string_n(code, buf, sizeof buf);
        if (!text.empty()) text += "; ";
        text += buf;
    }
    return text.empty() ? fallback : text;
}

}  // namespace

// OpenSSL calls this during the handshake. The identity needs room for its terminating NUL, so 5
// characters take 6 bytes, while the key is raw bytes with its length as the result. Returning 0
// means no key and makes the handshake fail, which an empty key does too.
unsigned int dtls_psk_callback(SSL* ssl, const char* /*hint: ignored*/, char* identity, unsigned int max_identity,
                               unsigned char* psk, unsigned int max_psk) {
    auto* self = static_cast<DtlsConnection*>(SSL_get_app_data(ssl));
    if (!self || self->identity_.size() + 1 > max_identity || self->key_.size() > max_psk) return 0;
    std::memcpy(identity, self->identity_.c_str(), self->identity_.size() + 1);
    std::memcpy(psk, self->key_.data(), self->key_.size());
    return static_cast<unsigned int>(self->key_.size());
}

// Takes over both OpenSSL objects, which the destructor frees.
DtlsConnection::DtlsConnection(udp::socket socket, SSL_CTX* ctx, SSL* ssl)
    : socket_(std::move(socket)), ctx_(ctx), ssl_(ssl), buffer_(kDatagramBuffer, 0) {}

DtlsConnection::~DtlsConnection() {
    SSL_free(ssl_);  // frees both memory BIOs too
    SSL_CTX_free(ctx_);
}

void DtlsConnection::close() {
    boost::system::error_code ignored;
    socket_.close(ignored);
}

// Empties the write BIO into one datagram, 4096 bytes at a time: 5000 waiting bytes are read as
// 4096 and then 904. With nothing waiting it sends nothing and reports success.
std::string DtlsConnection::flush() {
    BIO* out = SSL_get_wbio(ssl_);
    std::vector<std::uint8_t> datagram;
    std::uint8_t chunk[4096];
    int n;
    while ((n = BIO_read(out, chunk, sizeof chunk)) > 0) datagram.insert(datagram.end(), chunk, chunk + n);
    if (datagram.empty()) return {};
    boost::system::error_code ec;
    socket_.send(asio::buffer(datagram), 0, ec);
    return ec ? ec.message() : std::string{};
}

std::string DtlsConnection::send(const std::vector<std::uint8_t>& plain) {
    ERR_clear_error();
    int n = SSL_write(ssl_, plain.data(), static_cast<int>(plain.size()));
    if (n <= 0) return ssl_failure_text("DTLS write failed");
    return flush();
}

// Each pass lets OpenSSL go as far as it can, sends what it produced, then waits for a datagram or
// the retransmission timer. The loop sets no overall time limit; it ends on success, a refusal or
// a socket error.
asio::awaitable<std::string> DtlsConnection::handshake() {
    asio::steady_timer retransmit(socket_.get_executor());
    for (;;) {
        // SSL_get_error also looks at the thread's error queue, so a stale entry would turn a
        // plain "want read" into a failure.
        ERR_clear_error();
        int r = SSL_do_handshake(ssl_);
        flush();  // a lost flight is sent again on the DTLS timer
        if (r == 1) co_return std::string{};
        if (SSL_get_error(ssl_, r) != SSL_ERROR_WANT_READ)
            co_return "DTLS handshake failed: " + ssl_failure_text("the handshake was refused");
        timeval tv{};
        std::chrono::microseconds wait = std::chrono::seconds(1);
        // The time left until OpenSSL's next retransmission: 0 s and 750000 us give 750 ms. When
        // no timer is running, the one-second default stands.
        if (DTLSv1_get_timeout(ssl_, &tv)) wait = std::chrono::seconds(tv.tv_sec) + std::chrono::microseconds(tv.tv_usec);
        retransmit.expires_after(wait);
        auto datagram = socket_.async_receive(asio::buffer(buffer_), asio::as_tuple(asio::use_awaitable));
        auto timer = retransmit.async_wait(asio::as_tuple(asio::use_awaitable));
        // Whichever finishes first cancels the other; index 0 is the datagram, index 1 the timer.
        auto outcome = co_await (std::move(datagram) || std::move(timer));
        if (outcome.index() == 0) {
            auto [ec, n] = std::get<0>(outcome);
            if (ec) co_return "DTLS handshake failed: " + ec.message();
            BIO_write(SSL_get_rbio(ssl_), buffer_.data(), static_cast<int>(n));
        } else {
            // Queues the lost flight in the write BIO again; the flush of the next pass sends it.
            DTLSv1_handle_timeout(ssl_);
        }
    }
}

asio::awaitable<std::variant<std::vector<std::uint8_t>, std::string>> DtlsConnection::receive() {
    for (;;) {
        // One datagram may carry several records, so earlier reads can have left some here; they
        // are handed out in order before the socket is read again.
        if (!ready_.empty()) {
            auto next = std::move(ready_.front());
            ready_.erase(ready_.begin());
            co_return next;
        }
        auto [ec, n] = co_await socket_.async_receive(asio::buffer(buffer_), asio::as_tuple(asio::use_awaitable));
        if (ec) co_return ec.message();
        BIO_write(SSL_get_rbio(ssl_), buffer_.data(), static_cast<int>(n));
        // The BIO keeps its own copy of the datagram, so the same buffer takes the plain text.
        for (;;) {
            ERR_clear_error();
            int r = SSL_read(ssl_, buffer_.data(), static_cast<int>(buffer_.size()));
            if (r > 0) {
                ready_.emplace_back(buffer_.begin(), buffer_.begin() + r);
                continue;
            }
            int error = SSL_get_error(ssl_, r);
            if (error == SSL_ERROR_WANT_READ) break;  // records that fail their check are dropped quietly
            // Sends any alert OpenSSL queued before the failure is returned.
            flush();
            if (error == SSL_ERROR_ZERO_RETURN) co_return std::string("the gateway closed the DTLS connection");
            co_return ssl_failure_text("DTLS read failed");
        }
        flush();  // answers to retransmitted handshake flights
    }
}

asio::awaitable<std::variant<std::shared_ptr<DtlsConnection>, std::string>> dtls_connect(
    asio::any_io_executor executor, std::string host, std::uint16_t port, std::string identity, std::string key) {
    using Result = std::variant<std::shared_ptr<DtlsConnection>, std::string>;
    udp::socket socket(executor);
    boost::system::error_code ec;
    // Only an IPv6 literal contains a colon: "::1" opens a v6 socket, a host name a v4 one.
    bool v6 = host.find(':') != std::string::npos;
    socket.open(v6 ? udp::v6() : udp::v4(), ec);
    if (!ec) socket.bind(udp::endpoint(v6 ? udp::v6() : udp::v4(), 0), ec);
    if (ec) co_return Result(ec.message());

    std::string where = " " + host + ":" + std::to_string(port);
    udp::resolver resolver(executor);
    auto port_text = std::to_string(port);
    auto [rec, endpoints] = co_await resolver.async_resolve(host, port_text, asio::as_tuple(asio::use_awaitable));
    if (rec) co_return Result(std::string("connect ") + net_error_code(rec) + where);
    // Stands as the result if the loop below finds no endpoint to try.
    ec = asio::error::invalid_argument;  // no address at all
    for (const auto& entry : endpoints) {
        // Connecting a UDP socket sends nothing, so success doesn't show that the gateway answers.
        // It fixes the peer, and datagrams from other addresses are dropped.
        socket.connect(entry.endpoint(), ec);
        if (!ec) break;
    }
    if (ec) co_return Result(std::string("connect ") + net_error_code(ec) + where);
    socket.non_blocking(true, ec);

    SSL_CTX* ctx = SSL_CTX_new(DTLS_client_method());
    if (!ctx) co_return Result("DTLS handshake failed: " + ssl_failure_text("no DTLS context"));
    SSL_CTX_set_min_proto_version(ctx, DTLS1_2_VERSION);
    SSL_CTX_set_max_proto_version(ctx, DTLS1_2_VERSION);
    // Gateways offer only PSK suites; CCM_8's short tag is below the default security level.
    SSL_CTX_set_security_level(ctx, 0);
    SSL_CTX_set_cipher_list(ctx, "PSK-AES128-CCM8:PSK-AES128-GCM-SHA256");
    SSL_CTX_set_psk_client_callback(ctx, dtls_psk_callback);
    SSL* ssl = SSL_new(ctx);
    if (!ssl) {
        // No DtlsConnection owns the context yet, so it is freed by hand here.
        SSL_CTX_free(ctx);
        co_return Result("DTLS handshake failed: " + ssl_failure_text("no DTLS session"));
    }
    BIO* in = BIO_new(BIO_s_mem());
    BIO* out = BIO_new(BIO_s_mem());
    BIO_set_mem_eof_return(in, -1);  // empty means "wait for more", not end of stream
    BIO_set_mem_eof_return(out, -1);
    // Hands both BIOs to the SSL object, so they must not be freed separately.
    SSL_set_bio(ssl, in, out);
    SSL_set_options(ssl, SSL_OP_NO_QUERY_MTU);
    SSL_set_mtu(ssl, kLinkMtu);
    SSL_set_connect_state(ssl);

    auto connection = std::make_shared<DtlsConnection>(std::move(socket), ctx, ssl);
    connection->identity_ = std::move(identity);
    connection->key_ = std::move(key);
    // The callback finds the connection through this plain pointer, so it, the identity and the
    // key must be set before the handshake starts.
    SSL_set_app_data(ssl, connection.get());
    auto failure = co_await connection->handshake();
    if (!failure.empty()) co_return Result(std::move(failure));
    co_return Result(std::move(connection));
}

}  // namespace vorn
