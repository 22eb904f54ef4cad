// A device on a loopback TCP port, played from the test's side. Two ways to use it:
//  - accept() keeps the connection: a reader thread collects what the driver writes, the test
//    writes with send() and waits for exact bytes (the driver tests' way);
//  - accept_socket() hands the connection to the test's own script of blocking calls.
// It can stop listening and listen again on the same port, as a restarting device does.
#pragma once

#include <boost/asio.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace vorn::test {

class TcpDevice {
public:
    using tcp = boost::asio::ip::tcp;
    static constexpr std::chrono::milliseconds kWaitLimit{5000};

    // Listens on 127.0.0.1 at `port` (0: any free port).
    explicit TcpDevice(unsigned short port = 0);
    ~TcpDevice();
    TcpDevice(const TcpDevice&) = delete;
    TcpDevice& operator=(const TcpDevice&) = delete;

    unsigned short port() const { return port_; }
    void listen(unsigned short port);
    // Stops listening: connects to the port are refused from now on.
    void stop_listening();

    // The next connection for the test's own script, or nullopt after the timeout.
    std::optional<tcp::socket> accept_socket(std::chrono::steady_clock::duration timeout = kWaitLimit);

    // Drops the kept connection, then takes the next one and keeps it; false after the timeout.
    bool accept(std::chrono::milliseconds timeout = kWaitLimit);
    void send(const std::string& bytes);
    // Writes each block on its own, with a pause between, so split frames really arrive split.
    void send_blocks(const std::vector<std::string>& blocks);
    // Drops the kept connection, as a device restart would.
    void drop();
    std::string received() const;
    // Waits until the driver wrote exactly `bytes` since the connection opened or the last clear.
    bool wait_received(const std::string& bytes, std::chrono::milliseconds timeout = kWaitLimit);
    bool wait_contains(const std::string& bytes, std::chrono::milliseconds timeout = kWaitLimit);
    void clear_received();
    // Bytes of the kept connection, each way; clear_received() leaves them.
    std::uint64_t sent_count() const { return sent_count_; }
    bool wait_received_count(std::uint64_t count, std::chrono::milliseconds timeout = kWaitLimit);

    // Reads until `n` bytes arrived or the peer closed; what arrived.
    static std::string read_bytes(tcp::socket& socket, std::size_t n);
    // True once the peer closed the connection (reads 0 bytes); false on data or timeout.
    static bool peer_closed(tcp::socket& socket, std::chrono::milliseconds timeout = kWaitLimit);

private:
    bool wait(const std::function<bool(const std::string&)>& holds, std::chrono::milliseconds timeout);
    void read_loop(std::shared_ptr<tcp::socket> socket);

    boost::asio::io_context io_;
    std::optional<tcp::acceptor> acceptor_;
    unsigned short port_ = 0;
    std::shared_ptr<tcp::socket> kept_;
    std::thread reader_;
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::string received_;
    std::uint64_t received_count_ = 0;
    std::atomic<std::uint64_t> sent_count_ = 0;
};

// A loopback port that nobody listens on.
unsigned short closed_tcp_port();

}  // namespace vorn::test
