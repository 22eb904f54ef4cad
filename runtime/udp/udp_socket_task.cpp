/*
 * Runs one IPv4 datagram socket as a task driven by commands. `run` first waits for a bind, or for
 * a send that forces one, then binds, reports the local address and starts `receive_loop` beside
 * itself. From then on `run` handles commands one at a time while the receive loop turns datagrams
 * into events; both use the same socket. Only a failed bind ends the task from inside, and other
 * errors are reported while it carries on. Closing the socket in `on_abort` is what stops the
 * receive loop.
 */
#include "runtime/udp/udp_socket_task.hpp"

#include <boost/asio.hpp>

#include <optional>
#include <string>
#include <vector>

#include "runtime/net_errors.hpp"

namespace vorn {

namespace asio = boost::asio;
using udp = asio::ip::udp;

namespace {

// Larger than the biggest IPv4 UDP payload (65535 - 20 - 8 = 65507 bytes), so a datagram is not
// cut short.
constexpr std::size_t kReceiveBufferBytes = 65536;

std::string host_port(const std::string& address, std::uint16_t port) { return address + ":" + std::to_string(port); }

class UdpTask final : public CommandedTask<UdpTask, UdpCommand, UdpEvent> {
public:
    UdpTask(asio::io_context& io, std::shared_ptr<UdpCommandChannel> commands, UdpEventPost post)
        : CommandedTask(io.get_executor(), std::move(commands), std::move(post)), resolver_(io), socket_(io) {}

    void start() { spawn(run()); }

private:
    // Covers each network wait the task can be in: the cancel ends a lookup, and the close ends a
    // pending send or receive.
    void on_abort() override {
        resolver_.cancel();
        boost::system::error_code ignored;
        socket_.close(ignored);
    }

    asio::awaitable<void> run() {
        // Before the bind: remember the broadcast flag, wait for a Bind or a first Send.
        bool broadcast = false;
        // A Send that arrives before any Bind. It triggers a bind with the defaults below and goes
        // out once the socket is bound.
        std::optional<UdpSend> waiting;
        std::string bind_address = "0.0.0.0";
        // Port 0 lets the system choose a free port; the Listening event carries the one it chose.
        std::uint16_t bind_port = 0;
        for (;;) {
            auto command = co_await next_command();
            if (!command || aborted()) co_return;
            if (auto* flag = std::get_if<UdpSetBroadcast>(&*command)) {
                // Kept for after the bind, since the socket is not open yet. With several of these
                // commands, the last one counts.
                broadcast = flag->on;
                continue;
            }
            if (auto* bind = std::get_if<UdpBind>(&*command)) {
                if (!bind->address.empty()) bind_address = bind->address;
                bind_port = bind->port;
            } else {
                // The only alternative left, as the other two command types were tested above.
                waiting = std::move(std::get<UdpSend>(*command));
            }
            break;
        }

        std::string failure;
        if (!co_await bind(bind_address, bind_port, failure)) {
            // `bind` also gives false when the task is aborted during the lookup, and then nothing
            // may be emitted.
            if (aborted()) co_return;
            // Has to come before the emit, because `dispatch_udp` drops the table entry only if
            // the task is already finished when the error arrives.
            end_commands();  // the driver thread drops the socket on this error; later commands are dropped
            emit(UdpEvent{UdpError{failure}});
            co_return;
        }
        boost::system::error_code ec;
        socket_.set_option(asio::socket_base::broadcast(broadcast), ec);  // a refusal shows on the first send
        auto local = socket_.local_endpoint(ec);
        if (!ec) emit(UdpEvent{UdpListening{local.address().to_string(), local.port()}});
        // A separate coroutine, so datagrams keep arriving while a send waits for a lookup. The
        // shared pointer keeps the task alive for as long as the loop runs.
        asio::co_spawn(executor(), receive_loop(shared_from_this()), asio::detached);
        if (waiting) co_await send(*waiting);

        for (;;) {
            auto command = co_await next_command();
            if (!command || aborted()) co_return;
            if (std::holds_alternative<UdpBind>(*command)) {
                // The existing binding is untouched and the loop goes on.
                emit(UdpEvent{UdpError{"bind EINVAL: socket is already bound"}});
            } else if (auto* flag = std::get_if<UdpSetBroadcast>(&*command)) {
                socket_.set_option(asio::socket_base::broadcast(flag->on), ec);
                if (ec) emit(UdpEvent{UdpError{std::string("setBroadcast ") + io_error_code(ec)}});
            } else {
                co_await send(std::get<UdpSend>(*command));
                if (aborted()) co_return;
            }
        }
    }

    // Tries each IPv4 address the text resolves to (a udp4 socket never becomes IPv6); the last
    // failure counts.
    asio::awaitable<bool> bind(const std::string& address, std::uint16_t port, std::string& failure) {
        std::vector<udp::endpoint> endpoints;
        boost::system::error_code ec;
        auto literal = asio::ip::make_address(address, ec);
        if (!ec) {
            // An IPv6 literal adds no endpoint, so "::1" falls through to the invalid-argument
            // failure below.
            if (literal.is_v4()) endpoints.emplace_back(literal, port);
        } else {
            std::string service = std::to_string(port);
            auto [resolve_ec, results] =
                co_await resolver_.async_resolve(udp::v4(), address, service, asio::as_tuple(asio::use_awaitable));
            if (aborted()) co_return false;
            if (resolve_ec) {
                failure = std::string("bind ") + io_error_code(resolve_ec) + " " + host_port(address, port);
                co_return false;
            }
            for (const auto& entry : results)
                if (entry.endpoint().address().is_v4()) endpoints.push_back(entry.endpoint());
        }
        // Stands only if the loop below has nothing to try; otherwise each attempt overwrites it,
        // and the last failure is reported.
        ec = asio::error::invalid_argument;  // no IPv4 address at all
        for (const auto& endpoint : endpoints) {
            socket_.open(endpoint.protocol(), ec);
            if (!ec) socket_.bind(endpoint, ec);
            if (!ec) co_return true;
            boost::system::error_code ignored;
            // The socket must be closed before the next round, as `open` fails on one that is
            // already open.
            socket_.close(ignored);
        }
        failure = std::string("bind ") + io_error_code(ec) + " " + host_port(address, port);
        co_return false;
    }

    // One datagram to the first IPv4 address of the destination.
    asio::awaitable<void> send(const UdpSend& command) {
        std::string destination = command.address.empty() ? "127.0.0.1" : command.address;
        // Stays empty for an IPv6 literal, a failed lookup or a lookup without IPv4 results; all
        // three end in the same ENOTFOUND text.
        std::optional<udp::endpoint> target;
        boost::system::error_code ec;
        auto literal = asio::ip::make_address(destination, ec);
        if (!ec) {
            if (literal.is_v4()) target.emplace(literal, command.port);
        } else {
            std::string service = std::to_string(command.port);
            auto [resolve_ec, results] =
                co_await resolver_.async_resolve(udp::v4(), destination, service, asio::as_tuple(asio::use_awaitable));
            if (aborted()) co_return;
            if (!resolve_ec) {
                for (const auto& entry : results) {
                    if (entry.endpoint().address().is_v4()) {
                        target = entry.endpoint();
                        break;
                    }
                }
            }
        }
        if (!target) {
            emit(UdpEvent{UdpSent{command.seq, "getaddrinfo ENOTFOUND " + destination}});
            co_return;
        }
        // The bytes are not copied. `command` refers to an object held by `run`, which is
        // suspended until this send finishes.
        auto [send_ec, n] =
            co_await socket_.async_send_to(asio::buffer(command.bytes), *target, asio::as_tuple(asio::use_awaitable));
        if (aborted()) co_return;
        if (send_ec) {
            emit(UdpEvent{UdpSent{command.seq, std::string("send ") + io_error_code(send_ec) + " " +
                                                   host_port(target->address().to_string(), target->port())}});
        } else {
            // Success means that the system took the datagram, not that it was delivered.
            emit(UdpEvent{UdpSent{command.seq, std::nullopt}});
        }
    }

    // Runs beside the command loop until the socket closes. A receive error is reported and the
    // socket goes on.
    static asio::awaitable<void> receive_loop(std::shared_ptr<UdpTask> self) {
        // Buffer and sender are reused for each datagram, so the event below copies both out
        // before the next receive.
        Bytes buffer(kReceiveBufferBytes);
        udp::endpoint sender;
        for (;;) {
            auto [ec, n] = co_await self->socket_.async_receive_from(asio::buffer(buffer), sender,
                                                                     asio::as_tuple(asio::use_awaitable));
            // Closing the socket shows up as one of these two errors. Without the return, the loop
            // would keep receiving on a closed socket and report an error each time.
            if (self->aborted() || ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor) co_return;
            if (ec) {
                self->emit(UdpEvent{UdpError{std::string("recvmsg ") + io_error_code(ec)}});
                continue;
            }
            // An empty datagram is still a message: `n` is 0 and the event carries no bytes.
            self->emit(UdpEvent{UdpMessage{sender.address().to_string(), sender.port(),
                                           Bytes(buffer.begin(), buffer.begin() + n)}});
        }
    }

    udp::resolver resolver_;
    udp::socket socket_;
};

}  // namespace

std::shared_ptr<HostObject> start_udp_socket_task(asio::io_context& io, std::shared_ptr<UdpCommandChannel> commands,
                                                  UdpEventPost post) {
    auto task = std::make_shared<UdpTask>(io, std::move(commands), std::move(post));
    // Called only after `make_shared`, because `run` needs `shared_from_this`.
    task->start();
    return task;
}

}  // namespace vorn
