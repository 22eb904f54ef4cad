#include "server/live/live_socket.hpp"

#include <boost/beast/websocket.hpp>

#include <atomic>
#include <random>

#include "common/json_limits.hpp"
#include "common/json_parse.hpp"
#include "server/auth/auth_state.hpp"

namespace vorn {

namespace websocket = boost::beast::websocket;
using WsStream = websocket::stream<boost::beast::tcp_stream>;

std::vector<std::string> build_live_snapshot_messages(const std::vector<InstanceRecord>& records) {
    std::vector<std::string> out;
    out.reserve(records.size());
    for (auto& r : records) {
        Json states = Json::object();
        if (r.handle) {
            for (auto& [k, v] : driver_state_snapshot(*r.handle)) states[k] = v;
        } else {
            states = r.last_states;
        }
        Json msg = Json::object();
        msg["type"] = "instance";
        msg["instanceId"] = r.saved.id;
        msg["state"] = std::move(states);
        out.push_back(to_compact(msg));
    }
    return out;
}

std::optional<std::string> answer_live_request(CommState& comm, CommConnection& connection, std::string_view text) {
    // Text that isn't JSON, or is too wide or too deep to take, counts as null.
    auto parsed = parse_json_guarded(text, INPUT_JSON_LIMITS);
    auto* value = std::get_if<Json>(&parsed);
    if (!value || !value->is_object()) return std::nullopt;
    const Json& request = *value;
    auto id = request.find("requestId");
    if (id == request.end() || id->is_null()) return std::nullopt;
    Json reply = comm_dispatch(comm, connection, request);
    if (!reply.is_object()) reply = Json::object();
    reply["type"] = "result";
    reply["requestId"] = *id;
    return to_compact(reply);
}

namespace {

// Replies waiting to be written on one socket, at most. When that many wait, the reader stops
// reading the socket until the writer has taken one, so a client that sends and never reads
// holds this many replies and its own unread requests in the kernel's buffers, nothing more.
constexpr std::size_t MAX_WAITING_REPLIES = 8;

// The longest text a page may send.
constexpr std::size_t LIVE_MESSAGE_MAX_BYTES = 1024 * 1024;

// Replies waiting on every socket of the process together (read by tests).
std::atomic<std::size_t> waiting_replies{0};

// One socket's life. The reader and the writer run as two coroutines on the connection's strand;
// the writer is the only one that writes, so replies, comm texts and hub messages never interleave.
class LiveSocket : public std::enable_shared_from_this<LiveSocket> {
public:
    LiveSocket(WsStream ws, std::shared_ptr<AppState> state, std::optional<std::string> identity)
        : ws_(std::move(ws)), state_(std::move(state)), reply_taken_(ws_.get_executor()) {
        connection_.identity = std::move(identity);
        connection_.outbound = std::make_shared<AsyncQueue<std::string>>();
    }
    ~LiveSocket() { waiting_replies -= replies_.size(); }

    asio::awaitable<void> run() {
        auto self = shared_from_this();
        // Called under the intercom's lock from any thread: the close itself runs on the strand.
        connection_.hang_up = [weak = weak_from_this(), executor = ws_.get_executor()] {
            asio::post(executor, [weak] {
                if (auto socket = weak.lock()) socket->close_socket();
            });
        };
        // Subscribe before the snapshot so nothing published from now on is missed.
        auto outbound = connection_.outbound;
        hub_ = state_->live.subscribe([outbound] { outbound->signal().notify(); });
        std::vector<std::string> snapshot = state_->instances->read(
            [](const std::vector<InstanceRecord>& records) { return build_live_snapshot_messages(records); });
        ws_.text(true);
        for (auto& text : snapshot) {
            auto [ec, n] = co_await ws_.async_write(asio::buffer(text), asio::as_tuple(asio::use_awaitable));
            if (ec) co_return;
        }
        asio::co_spawn(ws_.get_executor(), [self]() { return self->write_loop(); }, asio::detached);
        co_await read_loop();
        comm_disconnect(*state_->comm, connection_);
        connection_.outbound->close();
    }

private:
    asio::awaitable<void> read_loop() {
        boost::beast::flat_buffer buffer;
        for (;;) {
            while (replies_.size() >= MAX_WAITING_REPLIES) {
                if (write_failed_) co_return;
                reply_taken_.expires_at(asio::steady_timer::time_point::max());
                co_await reply_taken_.async_wait(asio::as_tuple(asio::use_awaitable));
            }
            auto [ec, n] = co_await ws_.async_read(buffer, asio::as_tuple(asio::use_awaitable));
            if (ec) co_return;
            if (ws_.got_text()) {
                std::string text = boost::beast::buffers_to_string(buffer.data());
                if (auto reply = answer_live_request(*state_->comm, connection_, text)) {
                    replies_.push_back(std::move(*reply));
                    ++waiting_replies;
                }
                connection_.outbound->signal().notify();
            }
            buffer.consume(buffer.size());
        }
    }

    // Takes replies first (they answer what the page is waiting for), then comm texts and hub
    // messages, starting each pass at a random one of the two so neither starves the other.
    asio::awaitable<void> write_loop() {
        std::minstd_rand rng{std::random_device{}()};
        auto& outbound = *connection_.outbound;
        for (;;) {
            std::optional<std::string> text;
            if (!replies_.empty()) {
                text = std::move(replies_.front());
                replies_.pop_front();
                --waiting_replies;
                reply_taken_.cancel();  // the reader may go on
            } else if (rng() & 1) {
                if (auto t = outbound.try_pop()) text = std::move(*t);
                else if (auto m = hub_->try_recv()) text = **m;
            } else {
                if (auto m = hub_->try_recv()) text = **m;
                else if (auto t = outbound.try_pop()) text = std::move(*t);
            }
            if (!text) {
                if (outbound.signal().closed()) co_return;
                co_await outbound.signal().wait();
                continue;
            }
            auto [ec, n] = co_await ws_.async_write(asio::buffer(*text), asio::as_tuple(asio::use_awaitable));
            if (ec) {
                close_socket();
                co_return;
            }
        }
    }

    // Ends the socket: closing it ends the read loop too, and the reader, if it waits for room,
    // hears of it. Runs on the strand.
    void close_socket() {
        boost::beast::error_code ignored;
        boost::beast::get_lowest_layer(ws_).socket().close(ignored);
        write_failed_ = true;
        reply_taken_.cancel();
    }

    WsStream ws_;
    std::shared_ptr<AppState> state_;
    CommConnection connection_;
    std::unique_ptr<LiveHub::Receiver> hub_;
    std::deque<std::string> replies_;  // touched only on the strand
    asio::steady_timer reply_taken_;   // the reader's wait for room among the replies; cancelled to wake it
    bool write_failed_ = false;
};

}  // namespace

std::size_t live_replies_waiting() { return waiting_replies.load(); }

http::UpgradeHandler live_ws_handler(std::shared_ptr<AppState> state) {
    return [state](boost::beast::tcp_stream stream, boost::beast::flat_buffer buffer,
                   http::RequestContext ctx) -> asio::awaitable<void> {
        auto identity = comm_identity(ctx.request);
        WsStream ws(std::move(stream));
        // No pings of our own and no idle time-out: a quiet dashboard stays connected.
        websocket::stream_base::timeout timeouts{std::chrono::seconds(30), websocket::stream_base::none(), false};
        ws.set_option(timeouts);
        // The largest real message is a call's SDP offer, tens of KB; a longer one closes the socket
        // with "message too big" before it is held.
        ws.read_message_max(LIVE_MESSAGE_MAX_BYTES);
        auto [ec] = co_await ws.async_accept(ctx.request, asio::as_tuple(asio::use_awaitable));
        if (ec) co_return;
        auto socket = std::make_shared<LiveSocket>(std::move(ws), state, std::move(identity));
        co_await socket->run();
    };
}

}  // namespace vorn
