#include "runtime/tls/tls_socket.hpp"

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>

#include <openssl/ssl.h>

#include <vector>

#include "common/ascii_text.hpp"
#include "runtime/net_errors.hpp"

namespace vorn {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {

// Upper limit of one read, and so of the bytes in one Data event.
constexpr std::size_t kReadBufferBytes = 65536;

// Names the host as the caller gave it, not the address that was tried, and serves failed lookups
// as well as failed connects. Host "db" and port 5432 give "connect ECONNREFUSED db:5432" for a
// refused connection.
std::string connect_failure(const boost::system::error_code& ec, const std::string& host, std::uint16_t port) {
    return std::string("connect ") + net_error_code(ec) + " " + host + ":" + std::to_string(port);
}

// Only parses the text, with no lookup. IPv4 and IPv6 addresses both count.
bool is_ip_literal(std::string_view name) {
    boost::system::error_code ec;
    asio::ip::make_address(name, ec);
    return !ec;
}

}  // namespace

bool is_valid_dns_name(std::string_view name) {
    if (!name.empty() && name.back() == '.') name.remove_suffix(1);  // a fully qualified name
    if (name.empty() || name.size() > 253) return false;
    std::size_t start = 0;
    while (start <= name.size()) {
        std::size_t end = name.find('.', start);
        if (end == std::string_view::npos) end = name.size();
        auto label = name.substr(start, end - start);
        if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') return false;
        for (char c : label) {
            bool ok = is_ascii_alnum(c) || c == '-' || c == '_';
            if (!ok) return false;
        }
        start = end + 1;
    }
    return true;
}

asio::awaitable<TlsConnectResult> tls_connect(std::string host, std::uint16_t port, bool verify,
                                              std::optional<std::string> server_name) {
    // A configuration that could not be built ends the attempt here, before any lookup or connect.
    auto configured = tls::tls_client_configs(verify);
    if (auto* text = std::get_if<std::string>(&configured)) co_return *text;
    auto config = std::get<std::shared_ptr<const tls::TlsClientConfig>>(configured);
    auto executor = co_await asio::this_coro::executor;

    std::vector<tcp::endpoint> endpoints;
    boost::system::error_code ec;
    // An address literal skips the resolver and gives a single endpoint; `ec` set here only means
    // that the host is a name to look up.
    auto literal = asio::ip::make_address(host, ec);
    if (!ec) {
        endpoints.emplace_back(literal, port);
    } else {
        tcp::resolver resolver(executor);
        std::string service = std::to_string(port);
        auto [resolve_ec, results] = co_await resolver.async_resolve(host, service, asio::as_tuple(asio::use_awaitable));
        if (resolve_ec) co_return connect_failure(resolve_ec, host, port);
        for (const auto& entry : results) endpoints.push_back(entry.endpoint());
        if (endpoints.empty()) co_return std::string("could not resolve to any address");
    }

    // Created before the TCP connect because the stream owns the socket being connected. On every
    // early return below, the unique_ptr destroys the connection and the socket closes with it.
    auto connection = std::make_unique<TlsConnection>(executor, config);
    auto& socket = connection->stream.next_layer();
    // Endpoints are tried in order until one accepts. If all fail, the error of the last attempt
    // is the one reported.
    auto [connect_ec, endpoint] = co_await asio::async_connect(socket, endpoints, asio::as_tuple(asio::use_awaitable));
    if (connect_ec) co_return connect_failure(connect_ec, host, port);
    socket.set_option(tcp::no_delay(true), ec);  // a refusal only costs latency

    // A given server name replaces the host even when it is empty, and an empty one then fails as
    // "invalid dns name". The check comes after the TCP connect, so a refused port is reported
    // ahead of a bad name.
    std::string name = server_name ? *server_name : host;
    if (!is_ip_literal(name) && !is_valid_dns_name(name)) co_return std::string("invalid dns name");
    // Must precede the handshake, which sends the server name and checks the certificate against
    // it.
    if (auto failure = tls::prepare_tls_stream(connection->stream, *config, name); !failure.empty()) co_return failure;
    auto [handshake_ec] = co_await connection->stream.async_handshake(asio::ssl::stream_base::client,
                                                                      asio::as_tuple(asio::use_awaitable));
    // The recorded certificate failure is read from this stream's SSL object, so the text is made
    // while the connection still exists.
    if (handshake_ec) co_return tls_error_message(tls::tls_stream_failure_text(connection->stream, handshake_ec));
    co_return std::move(connection);
}

namespace {

class TlsSocket final : public CommandedTask<TlsSocket, TlsCommand, TlsEvent> {
public:
    TlsSocket(asio::io_context& io, TlsSocketTarget target, std::shared_ptr<TlsCommandChannel> commands, TlsEventPost post)
        : CommandedTask(io.get_executor(), std::move(commands), std::move(post)), target_(std::move(target)) {}

    // Separate from the constructor because `run` calls `shared_from_this`, which works only once
    // a shared_ptr owns the object.
    void start() { spawn(run()); }

private:
    // An established connection closes here; one still in tls_connect (which owns it until done)
    // ends by the cancellation that follows.
    void on_abort() override { close_connection(); }

    // The last events of the socket; the command loop stops with it.
    void end_with(std::optional<std::string> error) {
        // Commands stop first, then Error goes out before Close. `dispatch_tls` forgets the id on
        // Close, so an event emitted after it would be dropped.
        end_commands();
        if (error) emit(TlsEvent{TlsError{*error}});
        emit(TlsEvent{TlsClose{error.has_value()}});
        close_connection();
    }

    // Does nothing while there is no connection, as after a failed connect. Closing the TCP socket
    // makes a pending read or write complete with an error, which wakes the coroutine waiting on
    // it.
    void close_connection() {
        if (!connection_) return;
        boost::system::error_code ignored;
        connection_->stream.next_layer().close(ignored);
    }

    asio::awaitable<void> run() {
        std::string host = target_.host;
        auto server_name = target_.server_name;
        auto connected = co_await tls_connect(std::move(host), target_.port, target_.verify, std::move(server_name));
        if (aborted()) co_return;
        if (auto* failure = std::get_if<std::string>(&connected)) {
            end_with(*failure);
            co_return;
        }
        // Stored before the command loop is spawned, because that loop uses `connection_` without
        // a null check. Writes sent during the connect wait in the channel until then.
        connection_ = std::move(std::get<std::unique_ptr<TlsConnection>>(connected));
        emit(TlsEvent{TlsSecureConnect{}});
        asio::co_spawn(executor(), command_loop(shared_from_this()), asio::detached);

        Bytes buffer(kReadBufferBytes);
        for (;;) {
            auto [ec, n] = co_await connection_->stream.async_read_some(asio::buffer(buffer), asio::as_tuple(asio::use_awaitable));
            if (aborted()) co_return;
            // Bytes are passed on before the error is examined, so data that arrives together with
            // an error is not lost. The event gets its own copy because the buffer is reused by
            // the next read.
            if (n > 0) emit(TlsEvent{TlsData{Bytes(buffer.begin(), buffer.begin() + n)}});
            if (!ec) continue;
            // Only the peer's close notification ends the stream cleanly: a TCP close without it
            // may have cut the data short, so it is a failed read.
            if (ec == asio::error::eof) {
                // A clean end gives End, then Close(false); any other read error gives Error, then
                // Close(true).
                emit(TlsEvent{TlsEnd{}});
                end_with(std::nullopt);
            } else {
                end_with(std::string("read ") + net_error_code(ec));
            }
            co_return;
        }
    }

    // Writes in call order, one "written" each; End shuts the write side and stops taking commands.
    static asio::awaitable<void> command_loop(std::shared_ptr<TlsSocket> self) {
        // Each write is awaited before the next command is taken: the stream allows no overlapping
        // writes, and this also keeps "written" events in call order. `command` owns the bytes for
        // as long as the write runs.
        while (auto command = co_await self->next_command()) {
            if (self->finished() || self->aborted()) co_return;
            if (auto* write = std::get_if<TlsWrite>(&*command)) {
                auto [ec, n] = co_await asio::async_write(self->connection_->stream, asio::buffer(write->bytes),
                                                          asio::as_tuple(asio::use_awaitable));
                // The reader may have ended the socket during the write, and no event may follow
                // Close.
                if (self->finished() || self->aborted()) co_return;
                std::optional<std::string> error;
                // A failed write is reported only in its own Written event; the loop goes on and
                // the socket stays open until the reader ends it.
                if (ec) error = std::string("write ") + net_error_code(ec);
                self->emit(TlsEvent{TlsWritten{write->seq, std::move(error)}});
            } else {
                self->shutdown_write_side();
                co_return;
            }
        }
    }

    // Sends the close notification, then shuts the TCP write side, while reading goes on. OpenSSL's
    // shutdown would also wait for the peer's notification on the read side that the reader owns,
    // so it is told that one already came; the flag is put back right after the notification is
    // queued, and the reader still gets what the peer sends until it closes.
    void shutdown_write_side() {
        SSL* ssl = connection_->stream.native_handle();
        // Earlier writes have completed by now, as the command loop awaits each one. Starting from
        // no flags, the state becomes received only for the call, then sent only once it has been
        // started.
        int flags = SSL_get_shutdown(ssl);
        SSL_set_shutdown(ssl, flags | SSL_RECEIVED_SHUTDOWN);
        // The handler's reference keeps the task, and the connection in it, alive until the
        // notification has been sent.
        auto self = shared_from_this();
        connection_->stream.async_shutdown([self](boost::system::error_code) {
            if (self->finished() || self->aborted()) return;
            boost::system::error_code ignored;
            self->connection_->stream.next_layer().shutdown(tcp::socket::shutdown_send, ignored);
        });
        SSL_set_shutdown(ssl, flags | SSL_SENT_SHUTDOWN);
    }

    TlsSocketTarget target_;
    // Null until the handshake has succeeded.
    std::unique_ptr<TlsConnection> connection_;
};

}  // namespace

std::shared_ptr<HostObject> start_tls_socket_task(asio::io_context& io, TlsSocketTarget target,
                                                  std::shared_ptr<TlsCommandChannel> commands, TlsEventPost post) {
    auto socket = std::make_shared<TlsSocket>(io, std::move(target), std::move(commands), std::move(post));
    socket->start();
    return socket;
}

}  // namespace vorn
