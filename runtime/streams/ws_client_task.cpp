#include "runtime/streams/ws_client_task.hpp"

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "common/utf8.hpp"
#include "runtime/net_errors.hpp"
#include "runtime/streams/ws_frame_watch.hpp"
#include "runtime/tls/tls_socket.hpp"

namespace vorn {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

namespace {

using PlainWs = websocket::stream<WsFrameWatch<beast::tcp_stream>>;

class WsClientTask final : public CommandedTask<WsClientTask, WsCommand, WsEvent> {
public:
    WsClientTask(asio::any_io_executor executor, WsTaskInput input, std::shared_ptr<WsCommandChannel> commands,
                 WsEventSink sink)
        : CommandedTask(std::move(executor), std::move(commands), std::move(sink)), input_(std::move(input)) {}

    void start() { spawn(run_task(shared_from_this())); }

private:
    using Self = std::shared_ptr<WsClientTask>;

    // Nothing after the final Close, or after an abort.
    void post(WsEvent event) {
        if (!finished()) emit(std::move(event));
    }
    void finish(std::uint16_t code, std::string reason) {
        post(WsCloseEvent{code, std::move(reason)});
        end_commands();  // wakes the command loop, which then ends
    }
    void fail(std::string message) {
        post(WsErrorEvent{std::move(message)});
        finish(1006, {});
    }
    bool over() const { return aborted() || finished(); }
    // An established connection is dropped. Before that, a wss connect or handshake is under way
    // in tls_connect, which owns its connection until it is done: the cancellation that follows
    // ends it.
    void on_abort() override {
        if (drop_connection_) drop_connection_();
    }

    template <class Ws>
    static asio::awaitable<void> read_messages(Self st, std::shared_ptr<Ws> ws) {
        for (;;) {
            beast::flat_buffer buffer;
            auto [ec, n] = co_await ws->async_read(buffer, asio::as_tuple(asio::use_awaitable));
            if (st->over()) co_return;
            if (!ec) {
                auto data = buffer.data();
                auto* p = static_cast<const std::uint8_t*>(data.data());
                WsMessageEvent message{WsBytes(p, p + data.size()), !ws->got_text()};
                st->post(std::move(message));
                continue;
            }
            if (ec == websocket::error::closed) {
                // The library has answered the close frame and waited for the server to hang up.
                const auto& reason = ws->reason();
                std::uint16_t code = reason.code == websocket::close_code::none ? 1005 : reason.code;
                st->finish(code, std::string(reason.reason.c_str(), reason.reason.size()));
                co_return;
            }
            // A pending read gives way to our own closing handshake, which reports the server's answer.
            if (st->close_in_flight_ && ec == asio::error::operation_aborted) co_return;
            if (const auto& broken = st->limits_->violation()) st->post(WsErrorEvent{"Space limit exceeded: " + *broken});
            else if (!st->close_sent_ && !is_quiet_read_end(ec)) st->post(WsErrorEvent{ws_error_text(ec)});
            st->finish(1006, {});
            st->drop_connection_();
            co_return;
        }
    }

    template <class Ws>
    static asio::awaitable<void> take_commands(Self st, std::shared_ptr<Ws> ws) {
        for (;;) {
            auto command = co_await st->next_command();
            if (st->over()) co_return;
            if (!command) {  // the sender is gone: end without a word
                st->abort();
                co_return;
            }
            if (auto* send = std::get_if<WsSendCommand>(command.operator->())) {
                // A send without `binary` goes out as text only when it is valid UTF-8.
                std::string_view text(reinterpret_cast<const char*>(send->bytes.data()), send->bytes.size());
                bool binary = send->binary || !is_valid_utf8(text);
                ws->binary(binary);
                auto [ec, n] = co_await ws->async_write(asio::buffer(send->bytes), asio::as_tuple(asio::use_awaitable));
                if (st->aborted()) co_return;
                std::optional<std::string> error;
                if (ec) error = ws_error_text(ec);
                WsSentEvent sent{send->seq, std::move(error)};
                st->post(std::move(sent));
            } else if (auto* close = std::get_if<WsCloseCommand>(command.operator->())) {
                st->close_sent_ = true;
                websocket::close_reason reason;
                if (close->code) {
                    reason.code = *close->code;
                    // A close frame carries at most 123 bytes of reason.
                    reason.reason.assign(close->reason.data(), std::min<std::size_t>(close->reason.size(), 123));
                }
                // Only the reading side is watched from now on; its end brings the final Close.
                st->close_in_flight_ = true;
                auto [ec] = co_await ws->async_close(reason, asio::as_tuple(asio::use_awaitable));
                st->close_in_flight_ = false;
                if (ec) {
                    st->finish(1006, {});
                } else {
                    const auto& answer = ws->reason();
                    std::uint16_t code = answer.code == websocket::close_code::none ? 1005 : answer.code;
                    st->finish(code, std::string(answer.reason.c_str(), answer.reason.size()));
                }
                co_return;
            } else if (auto* ping = std::get_if<WsPingCommand>(command.operator->())) {
                if (ping->bytes.size() > websocket::ping_data::static_capacity) continue;  // not a valid control frame
                websocket::ping_data payload(reinterpret_cast<const char*>(ping->bytes.data()), ping->bytes.size());
                auto [ec] = co_await ws->async_ping(payload, asio::as_tuple(asio::use_awaitable));
                (void)ec;
            }
        }
    }

    // The opening handshake over an established connection, then the open phase.
    template <class Ws>
    static asio::awaitable<void> run_websocket(Self st, std::shared_ptr<Ws> ws, WsTarget target) {
        auto headers = request_headers(st->input_.headers, st->input_.protocols);
        ws->set_option(websocket::stream_base::decorator([headers](websocket::request_type& req) {
            for (const auto& [name, value] : headers) req.set(name, value);
        }));
        ws->read_message_max(kWsMessageLimit);
        ws->auto_fragment(false);

        websocket::response_type response;
        auto [ec] = co_await ws->async_handshake(response, target.host_header, target.resource,
                                                 asio::as_tuple(asio::use_awaitable));
        if (st->aborted()) co_return;
        if (ec) {
            if (response.result_int() != 0 && response.result_int() != 101)
                st->fail("Unexpected server response: " + std::to_string(response.result_int()));
            else
                st->fail(ws_error_text(ec));
            co_return;
        }
        std::optional<std::string> selected;
        if (auto it = response.find(beast::http::field::sec_websocket_protocol); it != response.end())
            selected = std::string(it->value());
        if (auto mismatch = subprotocol_mismatch(st->input_.protocols, selected)) {
            st->fail(*mismatch);
            st->drop_connection_();
            co_return;
        }
        st->post(WsOpenEvent{visible_protocol(selected)});
        asio::co_spawn(st->executor(), read_messages(st, ws), asio::detached);
        co_await take_commands(st, ws);
    }

    static asio::awaitable<void> run_plain(Self st, WsTarget target) {
        auto ws = std::make_shared<PlainWs>(st->limits_, st->executor());
        st->drop_connection_ = [ws] {
            beast::error_code ignored;
            beast::get_lowest_layer(*ws).socket().close(ignored);
        };
        tcp::resolver resolver(st->executor());
        auto port_text = std::to_string(target.port);
        auto [rec, endpoints] = co_await resolver.async_resolve(target.host, port_text, asio::as_tuple(asio::use_awaitable));
        if (st->aborted()) co_return;
        beast::error_code ec = rec;
        if (!ec) {
            auto [cec, endpoint] = co_await asio::async_connect(beast::get_lowest_layer(*ws).socket(), endpoints,
                                                                asio::as_tuple(asio::use_awaitable));
            if (st->aborted()) {
                // An abort during the connect found no socket open to close; the connect may have opened one since.
                st->drop_connection_();
                co_return;
            }
            ec = cec;
        }
        if (ec) {
            st->fail(std::string("connect ") + net_error_code(ec) + " " + target.host + ":" + std::to_string(target.port));
            co_return;
        }
        beast::error_code ignored;
        beast::get_lowest_layer(*ws).socket().set_option(tcp::no_delay(true), ignored);
        co_await run_websocket(st, ws, std::move(target));
    }

    // wss: the shared TLS connect (its failure texts go to the driver unchanged), then the same
    // handshake over the TLS stream.
    static asio::awaitable<void> run_secure(Self st, WsTarget target) {
        auto host = target.host;
        auto connected = co_await tls_connect(std::move(host), target.port, st->input_.verify, std::nullopt);
        if (st->aborted()) co_return;
        if (auto* failure = std::get_if<std::string>(&connected)) {
            st->fail(*failure);
            co_return;
        }
        std::shared_ptr<TlsConnection> tls = std::move(std::get<std::unique_ptr<TlsConnection>>(connected));
        using SecureWs = websocket::stream<WsFrameWatch<TlsStream&>>;
        // The websocket layer borrows the TLS stream; its owner lives as long as the websocket does.
        std::shared_ptr<SecureWs> ws(new SecureWs(st->limits_, tls->stream), [tls](SecureWs* p) { delete p; });
        st->drop_connection_ = [tls] {
            beast::error_code ignored;
            tls->stream.lowest_layer().close(ignored);
        };
        co_await run_websocket(st, ws, std::move(target));
    }

    static asio::awaitable<void> run_task(Self st) {
        auto target = parse_ws_url(st->input_.url);
        if (!target) {
            st->fail("Invalid URL: " + st->input_.url);
            co_return;
        }
        if (target->secure)
            co_await run_secure(st, std::move(*target));
        else
            co_await run_plain(st, std::move(*target));
    }

    WsTaskInput input_;
    bool close_sent_ = false;  // a Close command was taken: read errors are no longer reported
    bool close_in_flight_ = false;
    std::function<void()> drop_connection_;  // set once a socket exists
    std::shared_ptr<WsFrameLimits> limits_ = std::make_shared<WsFrameLimits>(kWsFrameLimit, kWsMessageLimit);
};

}  // namespace

std::shared_ptr<HostObject> spawn_ws_client_task(asio::any_io_executor executor, WsTaskInput input,
                                                 std::shared_ptr<WsCommandChannel> commands, WsEventSink sink) {
    auto task = std::make_shared<WsClientTask>(std::move(executor), std::move(input), std::move(commands),
                                               std::move(sink));
    task->start();
    return task;
}

}  // namespace vorn
