// Keep-alive connections of the HTTP client. A driver thread has one pool; a connection goes back
// to it only after a response was read to its end on a connection both sides keep open, and is
// taken again only for a request to the same place (scheme, host, port, proxy, TLS configuration).
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>

#include <chrono>
#include <cstddef>
#include <deque>
#include <memory>
#include <optional>
#include <string>

namespace vorn::fetch {

// One open HTTP/1.1 connection: plain TCP, or TLS over it once the handshake has run.
struct Connection {
    explicit Connection(boost::asio::io_context& io) { plain.emplace(io); }

    boost::beast::tcp_stream& transport() { return tls ? boost::beast::get_lowest_layer(*tls) : *plain; }
    void close();
    // False when the peer closed the connection while it sat idle, or sent bytes nobody asked for.
    bool looks_open();

    std::optional<boost::beast::tcp_stream> plain;
    std::optional<boost::beast::ssl_stream<boost::beast::tcp_stream>> tls;
};

class ConnectionPool : public std::enable_shared_from_this<ConnectionPool> {
public:
    // Devices seldom take more than a few requests at once; more idle sockets only hold their slots.
    static constexpr std::size_t kMaxIdlePerKey = 4;
    // Shorter than the keep-alive time of common servers, so the server rarely closes first.
    static constexpr std::chrono::seconds kIdleLimit{30};

    explicit ConnectionPool(boost::asio::io_context& io,
                            std::chrono::steady_clock::duration idle_limit = kIdleLimit);
    ConnectionPool(const ConnectionPool&) = delete;
    ConnectionPool& operator=(const ConnectionPool&) = delete;

    // The most recently used idle connection for the key that still looks open, or null.
    std::unique_ptr<Connection> take(const std::string& key);
    // Keeps a connection whose response was read whole; dropped (closed) once the pool is closed.
    void put(const std::string& key, std::unique_ptr<Connection> connection);
    // Closes every idle connection and keeps no more: the driver is stopping.
    void close_all();
    std::size_t idle_count() const { return idle_.size(); }

private:
    struct Idle {
        std::string key;
        std::unique_ptr<Connection> connection;
        std::chrono::steady_clock::time_point since;
    };
    void drop_expired();
    void arm_sweep();

    boost::asio::steady_timer sweeper_;  // one wake-up at the oldest connection's expiry, none when empty
    std::chrono::steady_clock::duration idle_limit_;
    std::deque<Idle> idle_;  // oldest first
    bool sweep_armed_ = false;
    bool closed_ = false;
};

}  // namespace vorn::fetch
