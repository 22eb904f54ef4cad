/*
 * Plays a server on loopback whose accepted connection is either handed to the caller or kept and
 * read in the background. The io_context runs only inside accept_socket(); all other socket work
 * is blocking or polled. For a kept connection, read_loop() appends to the received text and count
 * under the mutex and signals the waits, while sending stays on the caller's thread. Sending needs
 * a successful accept() first, and accepting needs an open acceptor.
 */
#include "tests/support/tcp_device.hpp"

namespace vorn::test {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

TcpDevice::TcpDevice(unsigned short port) { listen(port); }

TcpDevice::~TcpDevice() { drop(); }

void TcpDevice::listen(unsigned short port) {
    acceptor_.emplace(io_);
    tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), port);
    acceptor_->open(endpoint.protocol());
    // Lets a restarted listener bind the same port while old connections still linger in
    // TIME_WAIT.
    acceptor_->set_option(tcp::acceptor::reuse_address(true));
    acceptor_->bind(endpoint);
    acceptor_->listen();
    // Asks the socket for its port, since port 0 makes the system choose one.
    port_ = acceptor_->local_endpoint().port();
}

void TcpDevice::stop_listening() { acceptor_.reset(); }

// The returned socket still uses this device's io_context, so it must not outlive the device.
std::optional<tcp::socket> TcpDevice::accept_socket(std::chrono::steady_clock::duration timeout) {
    std::optional<tcp::socket> accepted;
    acceptor_->async_accept([&](boost::system::error_code ec, tcp::socket socket) {
        if (!ec) accepted.emplace(std::move(socket));
    });
    io_.restart();
    io_.run_for(timeout);
    if (!accepted) {
        // The pending handler refers to this function's locals, so it is cancelled and run to its
        // end before they go away.
        acceptor_->cancel();
        io_.restart();
        io_.run();
    }
    return accepted;
}

bool TcpDevice::accept(std::chrono::milliseconds timeout) {
    // Joins the old reader first: assigning to a thread that is still joinable would terminate the
    // program.
    drop();
    auto accepted = accept_socket(timeout);
    if (!accepted) return false;
    auto socket = std::make_shared<tcp::socket>(std::move(*accepted));
    {
        std::lock_guard lock(mutex_);
        received_.clear();
        received_count_ = 0;
    }
    sent_count_ = 0;
    kept_ = socket;
    reader_ = std::thread([this, socket] { read_loop(socket); });
    return true;
}

void TcpDevice::send(const std::string& bytes) {
    asio::write(*kept_, asio::buffer(bytes));
    sent_count_ += bytes.size();
}

void TcpDevice::send_blocks(const std::vector<std::string>& blocks) {
    for (auto& block : blocks) {
        send(block);
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

void TcpDevice::drop() {
    if (kept_) {
        boost::system::error_code ec;
        // Shutdown ends the reader's blocking read, so the join below can return.
        kept_->shutdown(tcp::socket::shutdown_both, ec);
        kept_->close(ec);
    }
    if (reader_.joinable()) reader_.join();
    kept_.reset();
}

std::string TcpDevice::received() const {
    std::lock_guard lock(mutex_);
    return received_;
}

bool TcpDevice::wait_received(const std::string& bytes, std::chrono::milliseconds timeout) {
    return wait([&](const std::string& got) { return got == bytes; }, timeout);
}

bool TcpDevice::wait_contains(const std::string& bytes, std::chrono::milliseconds timeout) {
    return wait([&](const std::string& got) { return got.find(bytes) != std::string::npos; }, timeout);
}

void TcpDevice::clear_received() {
    std::lock_guard lock(mutex_);
    // The running count stays: after 10 bytes, a clear and 5 more, the text holds 5 bytes and the
    // count is 15.
    received_.clear();
}

bool TcpDevice::wait_received_count(std::uint64_t count, std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return received_count_ >= count; });
}

bool TcpDevice::wait(const std::function<bool(const std::string&)>& holds, std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return holds(received_); });
}

void TcpDevice::read_loop(std::shared_ptr<tcp::socket> socket) {
    char buf[4096];
    for (;;) {
        boost::system::error_code ec;
        auto n = socket->read_some(asio::buffer(buf), ec);
        if (ec) return;
        std::lock_guard lock(mutex_);
        received_.append(buf, n);
        received_count_ += n;
        changed_.notify_all();
    }
}

std::string TcpDevice::read_bytes(tcp::socket& socket, std::size_t n) {
    std::string out(n, '\0');
    boost::system::error_code ec;
    auto got = asio::read(socket, asio::buffer(out), ec);
    out.resize(got);
    return out;
}

// Polls without blocking. Any error but would_block counts as closed, a reset included; arriving
// data gives false and loses one byte. The socket stays non-blocking afterwards.
bool TcpDevice::peer_closed(tcp::socket& socket, std::chrono::milliseconds timeout) {
    auto until = std::chrono::steady_clock::now() + timeout;
    socket.non_blocking(true);
    char byte;
    while (std::chrono::steady_clock::now() < until) {
        boost::system::error_code ec;
        socket.read_some(asio::buffer(&byte, 1), ec);
        if (ec == asio::error::would_block) {
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
            continue;
        }
        return bool(ec);
    }
    return false;
}

unsigned short closed_tcp_port() {
    // The acceptor closes on return, which frees the port the system picked.
    asio::io_context io;
    tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    return acceptor.local_endpoint().port();
}

}  // namespace vorn::test
