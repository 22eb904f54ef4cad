#include "server/live/live_socket.hpp"

#include <boost/beast/websocket.hpp>

#include <atomic>

#include "common/json_limits.hpp"
#include "common/json_parse.hpp"
#include "server/auth/auth_state.hpp"
#include "server/http/refuse_upgrade.hpp"
#include "server/live/live_socket_places.hpp"
#include "server/live/ws_frames.hpp"

namespace vorn {

namespace websocket = boost::beast::websocket;
using tcp = asio::ip::tcp;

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
// reading the socket until the writer has taken them, so a client that sends and never reads
// holds this many replies and its own unread requests in the kernel's buffers, nothing more.
constexpr std::size_t MAX_WAITING_REPLIES = 8;

// Replies waiting on every socket of the process together (read by tests).
std::atomic<std::size_t> waiting_replies{0};

// A page's message, at most (a call's SDP offer is tens of KB); a longer one closes the socket with
// "message too big".
constexpr std::size_t WS_MESSAGE_LIMIT = 1024 * 1024;

// One write takes what waits up to about this many bytes; hub frames this long or longer are written
// from the shared frame itself instead of being copied into the write.
constexpr std::size_t BATCH_BYTES = 256 * 1024;
constexpr std::size_t COPY_LIMIT = 4096;

// The upgrade of a socket beyond the limits is refused within this.
constexpr auto REFUSAL_WRITE_LIMIT = std::chrono::seconds(10);
const std::string TOO_MANY_SOCKETS = "Too many live connections at once, close a page and try again";

// After the socket sends a close because of the page's fault, it reads and drops what still comes
// for a moment, so the close isn't lost to a reset, then closes.
constexpr auto CLOSE_LINGER = std::chrono::seconds(2);

// One socket's life once upgraded. The reader and the writer run as two coroutines on the
// connection's executor (one thread at a time); the writer is the only one that writes, so replies,
// comm texts, hub messages and the answers to pings and closes go out whole and in order. Each write
// takes everything that waits: hub messages come framed already, shared by every page.
class LiveSocket : public std::enable_shared_from_this<LiveSocket> {
public:
    LiveSocket(tcp::socket socket, boost::beast::flat_buffer read_ahead, std::shared_ptr<AppState> state,
               std::optional<std::string> identity, LiveSocketPlaces::Place place)
        : socket_(std::move(socket)), in_(std::move(read_ahead)), state_(std::move(state)), place_(std::move(place)),
          reply_taken_(socket_.get_executor()), linger_(socket_.get_executor()) {
        connection_.identity = std::move(identity);
        connection_.outbound = std::make_shared<AsyncQueue<std::string>>();
    }
    ~LiveSocket() { waiting_replies -= replies_.size(); }

    asio::awaitable<void> run() {
        auto self = shared_from_this();
        // Subscribe before the snapshot so nothing published from now on is missed.
        auto outbound = connection_.outbound;
        hub_ = state_->live.subscribe([outbound] { outbound->signal().notify(); });
        // The comm may hang up on a page that stopped reading, under its lock from any thread: the
        // socket closes on its own executor.
        connection_.hang_up = [weak = weak_from_this(), ex = socket_.get_executor()] {
            asio::post(ex, [weak] {
                if (auto s = weak.lock()) s->close_socket();
            });
        };
        std::vector<std::string> snapshot = state_->instances->read(
            [](const std::vector<InstanceRecord>& records) { return build_live_snapshot_messages(records); });
        std::string frames;
        for (auto& text : snapshot) append_ws_frame(frames, WsOpcode::text, text);
        if (!frames.empty()) {
            auto [ec, n] = co_await asio::async_write(socket_, asio::buffer(frames), asio::as_tuple(asio::use_awaitable));
            if (ec) co_return;
        }
        asio::co_spawn(socket_.get_executor(), [self]() { return self->write_loop(); }, asio::detached);
        co_await read_loop();
        comm_disconnect(*state_->comm, connection_);
        connection_.outbound->close();
    }

private:
    // Ends the socket: closing it ends the read loop too, and the reader, if it waits for room,
    // hears of it.
    void close_socket() {
        boost::system::error_code ignored;
        socket_.close(ignored);
        write_failed_ = true;
        reply_taken_.cancel();
    }

    // Hands the pong of the latest ping to the writer, ahead of the data that waits. A pong not yet
    // written is replaced: only the most recent ping needs its answer, so a page that pings and never
    // reads holds one pong here, however many it sends.
    void queue_pong(std::string_view payload) {
        pong_.clear();
        append_ws_frame(pong_, WsOpcode::pong, payload);
        connection_.outbound->signal().notify();
    }

    // The close goes after the replies already waiting: nothing is sent after it, and the page is
    // owed the answers to what it asked before it closed.
    void queue_close(std::uint16_t code) {
        close_ = ws_close_frame(code);
        connection_.outbound->signal().notify();
    }

    asio::awaitable<void> read_loop() {
        WsFrameReader reader(WS_MESSAGE_LIMIT);
        for (;;) {
            while (in_.size() > 0) {
                while (replies_.size() >= MAX_WAITING_REPLIES) {
                    if (write_failed_) co_return;
                    reply_taken_.expires_at(asio::steady_timer::time_point::max());
                    co_await reply_taken_.async_wait(asio::as_tuple(asio::use_awaitable));
                }
                auto data = in_.data();
                WsReadStep step = reader.step(std::string_view(static_cast<const char*>(data.data()), data.size()));
                in_.consume(step.consumed);
                switch (step.kind) {
                    case WsReadStep::need_more:
                        break;
                    case WsReadStep::text:
                        if (auto reply = answer_live_request(*state_->comm, connection_, reader.payload())) {
                            replies_.push_back(ws_frame(WsOpcode::text, *reply));
                            ++waiting_replies;
                        }
                        reader.release_payload();
                        connection_.outbound->signal().notify();
                        continue;
                    case WsReadStep::binary:
                    case WsReadStep::pong:
                        continue;
                    case WsReadStep::ping:
                        queue_pong(reader.payload());
                        continue;
                    case WsReadStep::close:
                        queue_close(step.code);
                        co_return;
                    case WsReadStep::fail:
                        queue_close(step.code);
                        co_await drop_until_closed();
                        co_return;
                }
                break;  // the rest of a frame is still on its way
            }
            if (in_.size() == 0 && in_.capacity() > WS_KEEP_ROOM) in_.shrink_to_fit();
            auto [ec, n] = co_await socket_.async_read_some(in_.prepare(16 * 1024), asio::as_tuple(asio::use_awaitable));
            if (ec) co_return;
            in_.commit(n);
        }
    }

    // Reads and drops what the page still sends, until it closes or the linger time is over.
    asio::awaitable<void> drop_until_closed() {
        linger_.expires_after(CLOSE_LINGER);
        linger_.async_wait([self = shared_from_this()](boost::system::error_code ec) {
            if (!ec) self->close_socket();
        });
        char sink[16 * 1024];
        for (;;) {
            auto [ec, n] = co_await socket_.async_read_some(asio::buffer(sink), asio::as_tuple(asio::use_awaitable));
            if (ec) break;
        }
        linger_.cancel();
    }

    // Gathers what waits into one write: the pong first, then replies (they answer what the page is
    // waiting for), then comm texts and hub messages; or, once the socket closes, the pong, the
    // replies and the close. Returns true when the close is among them.
    bool gather() {
        out_.clear();
        pieces_.clear();
        frames_.clear();
        out_ += pong_;
        pong_.clear();
        bool took_reply = !replies_.empty();
        while (!replies_.empty()) {
            out_ += replies_.front();
            replies_.pop_front();
            --waiting_replies;
        }
        if (took_reply) reply_taken_.cancel();  // the reader may go on
        if (close_) {
            out_ += *close_;
            close_.reset();
            pieces_.push_back({0, out_.size(), nullptr});
            return true;
        }
        auto& outbound = *connection_.outbound;
        while (out_.size() < BATCH_BYTES) {
            auto text = outbound.try_pop();
            if (!text) break;
            append_ws_frame(out_, WsOpcode::text, *text);
        }
        std::size_t copied_from = 0;  // where out_'s bytes not yet in a piece start
        if (out_.size() < BATCH_BYTES) {
            hub_->take_frames(frames_, LiveHub::CAPACITY, BATCH_BYTES - out_.size());
            for (auto& frame : frames_) {
                if (frame->bytes.size() < COPY_LIMIT) {
                    out_ += frame->bytes;
                    continue;
                }
                if (out_.size() > copied_from) pieces_.push_back({copied_from, out_.size() - copied_from, nullptr});
                copied_from = out_.size();
                pieces_.push_back({0, frame->bytes.size(), frame.get()});
            }
        }
        if (out_.size() > copied_from) pieces_.push_back({copied_from, out_.size() - copied_from, nullptr});
        return false;
    }

    asio::awaitable<void> write_loop() {
        auto& outbound = *connection_.outbound;
        for (;;) {
            // Once the reader has ended, only a close that waits is still written.
            if (outbound.signal().closed() && !close_) co_return;
            bool closing = gather();
            if (pieces_.empty()) {
                if (outbound.signal().closed()) co_return;
                give_back_if_large(out_);  // idle now: a burst's room is not kept
                co_await outbound.signal().wait();
                continue;
            }
            buffers_.clear();
            for (auto& p : pieces_)
                buffers_.push_back(p.frame ? asio::buffer(p.frame->bytes) : asio::buffer(out_.data() + p.offset, p.size));
            auto [ec, n] = co_await asio::async_write(socket_, buffers_, asio::as_tuple(asio::use_awaitable));
            frames_.clear();
            if (ec) {
                close_socket();
                co_return;
            }
            if (closing) {
                // Nothing follows a close; the reader drops what still comes, or has ended.
                boost::system::error_code ignored;
                socket_.shutdown(tcp::socket::shutdown_send, ignored);
                co_return;
            }
        }
    }

    struct Piece {
        std::size_t offset, size;  // in out_, when frame is null
        const LiveFrame* frame;    // a hub frame written as it is, held in frames_
    };

    tcp::socket socket_;
    boost::beast::flat_buffer in_;  // bytes read, not yet taken as frames
    std::shared_ptr<AppState> state_;
    LiveSocketPlaces::Place place_;
    CommConnection connection_;
    std::unique_ptr<LiveHub::Receiver> hub_;
    // The rest is touched only on the socket's executor.
    std::deque<std::string> replies_;   // framed
    std::string pong_;                  // framed answer to the latest ping, or empty
    std::optional<std::string> close_;  // framed close, once the socket closes
    asio::steady_timer reply_taken_;    // the reader's wait for room among the replies; cancelled to wake it
    asio::steady_timer linger_;
    bool write_failed_ = false;
    // the writer's current write, kept between writes so their room is reused
    std::string out_;
    std::vector<Piece> pieces_;
    std::vector<SharedFrame> frames_;
    std::vector<asio::const_buffer> buffers_;
};

}  // namespace

std::size_t live_replies_waiting() { return waiting_replies.load(); }

http::UpgradeHandler live_ws_handler(std::shared_ptr<AppState> state, LiveSocketLimits limits) {
    auto places = std::make_shared<LiveSocketPlaces>(limits);
    return [state, places](boost::beast::tcp_stream stream, boost::beast::flat_buffer buffer,
                           http::RequestContext ctx) -> asio::awaitable<void> {
        auto identity = comm_identity(ctx.request);
        auto place = places->try_take(identity);
        if (!place) {
            co_await http::refuse_upgrade(stream, http::Status::service_unavailable, TOO_MANY_SOCKETS, REFUSAL_WRITE_LIMIT);
            co_return;
        }
        websocket::stream<boost::beast::tcp_stream> ws(std::move(stream));
        websocket::stream_base::timeout timeouts{std::chrono::seconds(30), websocket::stream_base::none(), false};
        ws.set_option(timeouts);
        auto [ec] = co_await ws.async_accept(ctx.request, asio::as_tuple(asio::use_awaitable));
        if (ec) co_return;
        // Beast answered the upgrade (no extension: frames go as they are); from here the socket
        // speaks plain frames itself, so a hub message is framed once for every page. No pings of
        // its own and no idle time-out: a quiet dashboard stays connected.
        tcp::socket socket = std::move(ws.next_layer().socket());
        auto live = std::make_shared<LiveSocket>(std::move(socket), std::move(buffer), state, std::move(identity),
                                                 std::move(*place));
        co_await live->run();
    };
}

}  // namespace vorn
