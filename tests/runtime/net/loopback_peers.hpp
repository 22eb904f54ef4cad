// Loopback peers and a stand-in driver thread for the network module tests: the "driver thread"
// is an io_context on a thread of its own; events its tasks post are recorded for the test.
#pragma once

#include <boost/asio.hpp>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

namespace vorn::test {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

// An io_context running on its own thread, as a driver thread runs its tasks.
class DriverLoop {
public:
    DriverLoop() : thread_([this] { io_.run(); }) {}
    ~DriverLoop() {
        work_.reset();
        io_.stop();
        thread_.join();
    }
    asio::io_context& io() { return io_; }

    // Runs fn on the loop's thread and waits for it.
    template <class F>
    auto run(F fn) {
        std::packaged_task<decltype(fn())()> task(std::move(fn));
        auto result = task.get_future();
        asio::post(io_, [&task] { task(); });
        return result.get();
    }

private:
    asio::io_context io_;
    asio::executor_work_guard<asio::io_context::executor_type> work_{io_.get_executor()};
    std::thread thread_;
};

// Events posted from the driver thread, waited for from the test thread.
template <class Event>
class Recorder {
public:
    void push(Event event) {
        {
            std::lock_guard lock(mutex_);
            events_.push_back(std::move(event));
        }
        changed_.notify_all();
    }
    std::function<void(Event)> sink() {
        return [this](Event event) { push(std::move(event)); };
    }
    // Waits until pred(events) holds; false after the timeout.
    bool wait(std::function<bool(const std::vector<Event>&)> pred, std::chrono::milliseconds timeout = 5s) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, timeout, [&] { return pred(events_); });
    }
    bool wait_count(std::size_t n, std::chrono::milliseconds timeout = 5s) {
        return wait([n](const auto& events) { return events.size() >= n; }, timeout);
    }
    std::vector<Event> events() const {
        std::lock_guard lock(mutex_);
        return events_;
    }
    std::size_t size() const {
        std::lock_guard lock(mutex_);
        return events_.size();
    }

private:
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<Event> events_;
};

// A device on a loopback TCP port that the test scripts from its own thread with blocking calls.
class TcpDevice {
public:
    // Listens on `port` (0: any free port).
    explicit TcpDevice(unsigned short port = 0) { listen(port); }

    unsigned short port() const { return port_; }

    void listen(unsigned short port) {
        acceptor_.emplace(io_);
        tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), port);
        acceptor_->open(endpoint.protocol());
        acceptor_->set_option(tcp::acceptor::reuse_address(true));
        acceptor_->bind(endpoint);
        acceptor_->listen();
        port_ = acceptor_->local_endpoint().port();
    }
    // Stops listening: connects to the port are refused from now on.
    void stop_listening() { acceptor_.reset(); }

    // The next connection, or nullopt after the timeout.
    std::optional<tcp::socket> accept(std::chrono::steady_clock::duration timeout = 5s) {
        std::optional<tcp::socket> accepted;
        acceptor_->async_accept([&](boost::system::error_code ec, tcp::socket socket) {
            if (!ec) accepted.emplace(std::move(socket));
        });
        io_.restart();
        io_.run_for(timeout);
        if (!accepted) {
            acceptor_->cancel();
            io_.restart();
            io_.run();
        }
        return accepted;
    }

    // Reads until `n` bytes arrived or the peer closed; what arrived.
    static std::string read_bytes(tcp::socket& socket, std::size_t n) {
        std::string out(n, '\0');
        boost::system::error_code ec;
        auto got = asio::read(socket, asio::buffer(out), ec);
        out.resize(got);
        return out;
    }
    // True once the peer closed the connection (reads 0 bytes); false on data or timeout.
    static bool peer_closed(tcp::socket& socket, std::chrono::milliseconds timeout = 5s) {
        auto until = std::chrono::steady_clock::now() + timeout;
        socket.non_blocking(true);
        char byte;
        while (std::chrono::steady_clock::now() < until) {
            boost::system::error_code ec;
            socket.read_some(asio::buffer(&byte, 1), ec);
            if (ec == asio::error::would_block) {
                std::this_thread::sleep_for(2ms);
                continue;
            }
            return bool(ec);
        }
        return false;
    }

private:
    asio::io_context io_;
    std::optional<tcp::acceptor> acceptor_;
    unsigned short port_ = 0;
};

// A loopback port that nobody listens on.
inline unsigned short closed_tcp_port() {
    asio::io_context io;
    tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    return acceptor.local_endpoint().port();
}

}  // namespace vorn::test
