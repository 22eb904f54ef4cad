/*
 * Keeps one TCP connection to a host going: a loop connects, serves the connection until it ends,
 * waits out a growing delay and tries again. While a connection is up, the loop's own coroutine
 * reads and a detached one writes what arrives through the write slot; the two share a
 * ConnectionEnd, which settles whose reason counts. An abort cancels the pending wait and leaves
 * without posting more, while the stop flag is looked at only between steps, so ending a live
 * connection with it also takes emptying the slot.
 */
#include "runtime/tcp/tcp_transport_task.hpp"
#include "runtime/tcp/tcp_transport_testing.hpp"

#include <boost/asio.hpp>

#include <optional>
#include <vector>

#include "common/async_queue.hpp"
#include "common/os_error.hpp"

namespace vorn {

// A class of its own and not an alias, so that the header can declare it forward without including
// the queue.
class TcpWriteChannel : public AsyncQueue<Bytes> {};

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {

constexpr std::size_t kReadBufferBytes = 65536;
// The back-off cap in timing units: with a unit of 1 s the waits run 1, 2, 4, 8, 16, 30, 30, since
// 32 is cut to 30.
constexpr int kMaxDelayUnits = 30;
constexpr int kStableUnits = 5;  // a connection up this long resets the back-off

bool is_lookup_failure(const boost::system::error_code& ec) {
    return ec.category() == asio::error::get_netdb_category() || ec.category() == asio::error::get_addrinfo_category();
}

// How one connection ended: nothing yet, cleanly (nullopt text) or with a failure text. The first
// side to end it (reader or writer) wins; the other only stops.
struct ConnectionEnd {
    bool ended = false;
    std::optional<std::string> failure;

    // True only for the caller that ends the connection first; a later text is dropped. There is
    // no lock, so reader and writer must not run in parallel.
    bool end(std::optional<std::string> text) {
        if (ended) return false;
        ended = true;
        failure = std::move(text);
        return true;
    }
};

class Transport final : public HostTask<Transport, TcpTransportEvent> {
public:
    Transport(asio::io_context& io, std::string host, std::uint16_t port, TcpTransportPost post,
              std::shared_ptr<TcpWriteSlot> slot, std::shared_ptr<std::atomic<bool>> stop, TcpTransportTiming timing)
        : HostTask(io.get_executor(), std::move(post)), host_(std::move(host)), port_(port), slot_(std::move(slot)),
          stop_(std::move(stop)), timing_(std::move(timing)), resolver_(io), timer_(io) {}

    void start() { spawn(run()); }

private:
    void on_abort() override {
        resolver_.cancel();
        timer_.cancel();
        if (socket_) {
            boost::system::error_code ignored;
            socket_->close(ignored);
        }
    }

    bool stopping() const { return aborted() || stop_->load(); }

    asio::awaitable<void> run() {
        auto delay = timing_.unit;
        const auto max_delay = timing_.unit * kMaxDelayUnits;
        for (;;) {
            if (stopping()) co_return;
            std::string failure;
            bool up = co_await connect(failure);
            // An abort is tested before the result, because a cancelled step also looks like a
            // failure and would otherwise be posted as one.
            if (aborted()) co_return;
            if (!up) {
                emit(TcpFailed{failure});
                emit(TcpClosed{});
            } else {
                auto up_since = std::chrono::steady_clock::now();
                auto outcome = co_await serve_connection();
                if (aborted()) co_return;
                // Emptied before the events go out, so tcpConnected already says false and tcpSend
                // refuses when the driver handles TcpClosed.
                slot_->take();
                if (outcome) emit(TcpFailed{*outcome});
                emit(TcpClosed{});
                close_socket();
                if (stop_->load()) co_return;
                // With a unit of 1 s, a connection that lasted 5 s brings the next wait back to 1
                // s; one that lasted 3 s keeps the grown delay.
                if (std::chrono::steady_clock::now() - up_since >= timing_.unit * kStableUnits) delay = timing_.unit;
            }
            if (timing_.on_wait) timing_.on_wait(delay);
            timer_.expires_after(delay);
            co_await timer_.async_wait(asio::as_tuple(asio::use_awaitable));
            if (aborted()) co_return;
            delay = std::min(delay * 2, max_delay);
        }
    }

    // One attempt over every address of the host; fills `failure` with the last error's text.
    asio::awaitable<bool> connect(std::string& failure) {
        std::vector<tcp::endpoint> endpoints;
        boost::system::error_code ec;
        auto literal = asio::ip::make_address(host_, ec);
        if (!ec) {
            endpoints.emplace_back(literal, port_);
        } else {
            std::string service = std::to_string(port_);
            auto [resolve_ec, results] =
                co_await resolver_.async_resolve(host_, service, asio::as_tuple(asio::use_awaitable));
            if (resolve_ec) {
                failure = tcp_failure_text(resolve_ec);
                co_return false;
            }
            for (const auto& entry : results) endpoints.push_back(entry.endpoint());
        }
        if (endpoints.empty()) {
            failure = "could not resolve to any address";
            co_return false;
        }
        // An abort during the lookup had no socket of this attempt to close, so none may be opened
        // after it.
        if (aborted()) co_return false;
        socket_ = std::make_shared<tcp::socket>(executor());
        auto socket = socket_;
        auto [connect_ec, endpoint] = co_await asio::async_connect(*socket, endpoints, asio::as_tuple(asio::use_awaitable));
        if (connect_ec) {
            failure = tcp_failure_text(connect_ec);
            co_return false;
        }
        socket->set_option(tcp::no_delay(true), ec);  // a refusal only costs latency
        co_return true;
    }

    // Reads on this coroutine while a second one writes what the driver queues; returns how the
    // connection ended (nullopt: cleanly).
    asio::awaitable<std::optional<std::string>> serve_connection() {
        auto channel = std::make_shared<TcpWriteChannel>();
        auto end = std::make_shared<ConnectionEnd>();
        auto socket = socket_;
        // The slot is filled before TcpOpened is posted, so a driver that sends as soon as it
        // hears of the connection finds the channel. Bytes queued before the writer starts wait
        // there.
        slot_->put(channel);
        emit(TcpOpened{});
        asio::co_spawn(executor(), write_loop(shared_from_this(), socket, channel, end), asio::detached);

        Bytes buffer(kReadBufferBytes);
        for (;;) {
            auto [ec, n] = co_await socket->async_read_some(asio::buffer(buffer), asio::as_tuple(asio::use_awaitable));
            if (aborted()) break;
            // Bytes are posted before the end or the error is looked at, so data that came in with
            // it is kept. The copy frees the buffer for the next read.
            if (n > 0) emit(TcpReceived{Bytes(buffer.begin(), buffer.begin() + n)});
            if (end->ended) break;  // the writer ended the connection and cancelled this read
            if (ec == asio::error::eof) {
                end->end(std::nullopt);
                break;
            }
            if (ec) {
                end->end(tcp_failure_text(ec));
                break;
            }
        }
        channel->close();  // lets the writer finish
        co_return end->failure;
    }

    // Writes each queued buffer whole. A closed channel (tcpClose, Stop, or the reader's end) or a
    // failed write ends the connection and wakes the reader.
    static asio::awaitable<void> write_loop(std::shared_ptr<Transport> self, std::shared_ptr<tcp::socket> socket,
                                            std::shared_ptr<TcpWriteChannel> channel,
                                            std::shared_ptr<ConnectionEnd> end) {
        std::optional<std::string> failure;
        while (auto bytes = co_await channel->pop()) {
            if (end->ended) co_return;
            auto [ec, n] = co_await asio::async_write(*socket, asio::buffer(*bytes), asio::as_tuple(asio::use_awaitable));
            if (end->ended) co_return;
            if (ec) {
                failure = tcp_failure_text(ec);
                break;
            }
        }
        // The end is recorded before the read is cancelled. The reader then wakes with a
        // cancellation error, sees the flag and stops, rather than taking that error for a
        // failure.
        if (end->end(std::move(failure))) {
            boost::system::error_code ignored;
            socket->cancel(ignored);
        }
    }

    // Errors are ignored because the peer may be gone already. A writer still inside async_write
    // holds its own reference to the socket; the close fails that write, and the ended flag makes
    // the writer leave quietly.
    void close_socket() {
        if (!socket_) return;
        boost::system::error_code ignored;
        socket_->shutdown(tcp::socket::shutdown_send, ignored);
        socket_->close(ignored);
        socket_.reset();
    }

    std::string host_;
    std::uint16_t port_;
    std::shared_ptr<TcpWriteSlot> slot_;
    std::shared_ptr<std::atomic<bool>> stop_;
    TcpTransportTiming timing_;
    tcp::resolver resolver_;
    asio::steady_timer timer_;
    // Shared with the running coroutines. Null before the first attempt and after a served
    // connection; the socket of a failed attempt stays here until the next one replaces it.
    std::shared_ptr<tcp::socket> socket_;
};

}  // namespace

bool TcpWriteSlot::connected() const {
    std::lock_guard lock(mutex_);
    return channel_ != nullptr;
}

// True means queued, not written. The push stays under the lock so that put or take cannot close
// the channel between the test and the push.
bool TcpWriteSlot::send(Bytes bytes) {
    std::lock_guard lock(mutex_);
    if (!channel_) return false;
    channel_->push(std::move(bytes));
    return true;
}

void TcpWriteSlot::put(std::shared_ptr<TcpWriteChannel> channel) {
    std::shared_ptr<TcpWriteChannel> old;
    {
        std::lock_guard lock(mutex_);
        old = std::exchange(channel_, std::move(channel));
    }
    if (old) old->close();
}

// The exchange hands the channel to one caller, so when tcpClose and the transport both empty the
// slot, only the first gets true.
bool TcpWriteSlot::take() {
    std::shared_ptr<TcpWriteChannel> old;
    {
        std::lock_guard lock(mutex_);
        old = std::exchange(channel_, nullptr);
    }
    if (!old) return false;
    old->close();
    return true;
}

std::shared_ptr<HostObject> start_tcp_transport_task(asio::io_context& io, std::string host, std::uint16_t port,
                                                     TcpTransportPost post, std::shared_ptr<TcpWriteSlot> slot,
                                                     std::shared_ptr<std::atomic<bool>> stop, TcpTransportTiming timing) {
    auto transport = std::make_shared<Transport>(io, std::move(host), port, std::move(post), std::move(slot),
                                                 std::move(stop), timing);
    // Started outside the constructor, because the coroutine calls shared_from_this(), which needs
    // an owning pointer to exist.
    transport->start();
    return transport;
}

std::shared_ptr<HostObject> start_tcp_transport_task(asio::io_context& io, std::string host, std::uint16_t port,
                                                     TcpTransportPost post, std::shared_ptr<TcpWriteSlot> slot,
                                                     std::shared_ptr<std::atomic<bool>> stop) {
    return start_tcp_transport_task(io, std::move(host), port, std::move(post), std::move(slot), std::move(stop), {});
}

std::string tcp_failure_text(const boost::system::error_code& ec) {
    if (ec.category() == boost::system::system_category()) return os_error_text(ec.value());
    if (is_lookup_failure(ec)) return "failed to lookup address information: " + ec.message();
    return ec.message();
}

}  // namespace vorn
