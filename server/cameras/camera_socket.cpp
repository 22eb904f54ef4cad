#include "server/cameras/camera_socket.hpp"

#include <boost/beast/websocket.hpp>

#include <array>
#include <cerrno>

#include "common/ascii_text.hpp"
#include "common/os_error.hpp"
#include "common/url_password_mask.hpp"
#include "server/cameras/camera_store.hpp"
#include "server/cameras/child_process.hpp"
#include "server/cameras/error_tail.hpp"
#include "server/cameras/ffmpeg_command.hpp"
#include "server/http/refuse_upgrade.hpp"
#include "server/main/app_state.hpp"
#include "server/util/text.hpp"

namespace vorn {

namespace beast = boost::beast;
namespace websocket = beast::websocket;
using WsStream = websocket::stream<beast::tcp_stream>;

namespace {

// ffmpeg's output is read in pieces of at most this size, each sent as it is as one message.
constexpr std::size_t VIDEO_READ = 65536;
constexpr std::size_t LOG_READ = 4096;
// Whatever the page sends is read this much at a time and dropped, so no message size matters.
constexpr std::size_t PAGE_READ = 4096;
// The opening and the closing handshake, and the plain refusal, must be done within this.
constexpr auto HANDSHAKE_LIMIT = std::chrono::seconds(10);
// A page that has said nothing for this long is pinged, and dropped when it doesn't answer either.
constexpr auto PAGE_IDLE_LIMIT = std::chrono::seconds(60);
// After ffmpeg ended, the rest of its log is in the pipe; it is read within this.
constexpr auto LOG_DRAIN_LIMIT = std::chrono::seconds(1);

constexpr const char* NOT_FOUND_HINT = " - is ffmpeg installed on this server?";

// The page hears it twice: as an error message, which the player shows, and as the close reason.
const std::string TOO_MANY_STREAMS =
    "Too many camera streams at once (" + std::to_string(MAX_FFMPEG_CHILDREN) + "), close one and try again";

// Decoded as a browser's form would be: "+" is a space, a malformed %-escape stays as it is, and
// invalid UTF-8 becomes U+FFFD.
std::string form_decode(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (c == '+') {
            out += ' ';
        } else if (c == '%' && i + 2 < text.size() && hex_digit_value(text[i + 1]) >= 0 &&
                   hex_digit_value(text[i + 2]) >= 0) {
            out += static_cast<char>(hex_digit_value(text[i + 1]) * 16 + hex_digit_value(text[i + 2]));
            i += 2;
        } else {
            out += c;
        }
    }
    return replace_invalid_utf8(out);
}

// The last value of `name` among the query's pairs.
std::optional<std::string> last_query_value(std::string_view query, std::string_view name) {
    std::optional<std::string> found;
    while (!query.empty()) {
        auto amp = query.find('&');
        std::string_view pair = query.substr(0, amp);
        query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
        auto eq = pair.find('=');
        std::string_view key = pair.substr(0, eq);
        std::string_view value = eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1);
        if (!pair.empty() && form_decode(key) == name) found = form_decode(value);
    }
    return found;
}

// One camera socket's life: ffmpeg started, video pumped to the page until the stream ends, then
// ffmpeg ended and reaped, its failure reported, the socket closed. Every part runs on the
// connection's strand; only run() writes to the socket, one message at a time.
class CameraStream final : public std::enable_shared_from_this<CameraStream> {
public:
    CameraStream(WsStream ws, CameraStreamTimings timings, ConcurrencyLimit::Permit permit)
        : ws_(std::move(ws)),
          timings_(timings),
          permit_(std::move(permit)),
          first_video_(ws_.get_executor()),
          send_deadline_(ws_.get_executor()),
          log_done_(ws_.get_executor()),
          video_(std::make_unique<std::array<char, VIDEO_READ>>()) {}

    asio::awaitable<void> run(std::string source) {
        auto self = shared_from_this();
        auto started = ChildProcess::start(ws_.get_executor(), find_ffmpeg(), ffmpeg_arguments(source));
        if (auto* error = std::get_if<int>(&started)) {
            std::string hint = *error == ENOENT ? NOT_FOUND_HINT : "";
            co_await send_error("Couldn't start ffmpeg: " + os_error_text(*error) + hint);
            co_await close_socket();
            co_return;
        }
        ffmpeg_ = std::move(std::get<0>(started));

        auto ex = ws_.get_executor();
        asio::co_spawn(ex, [self] { return self->pump_log(); }, asio::detached);
        asio::co_spawn(ex, [self] { return self->read_page(); }, asio::detached);
        asio::co_spawn(ex, [self] { return self->watch_first_video(); }, asio::detached);
        co_await pump_video();
        end_loop();

        if (timed_out_) {
            auto seconds = std::chrono::duration_cast<std::chrono::seconds>(timings_.first_video).count();
            co_await send_error("Camera did not respond within " + std::to_string(seconds) +
                                "s - check the RTSP URL/credentials.");
        }
        auto exit = co_await ffmpeg_->end(timings_.end_grace);
        co_await wait_for_log();
        if (exit && exit->code && *exit->code != 0)
            co_await send_error("ffmpeg exited (" + std::to_string(*exit->code) + "): " + log_.last_lines(5));
        co_await close_socket();
    }

private:
    // ffmpeg's standard output to the page. One message is in flight at a time and the pipe isn't
    // read while it waits, so a slow page slows ffmpeg through its pipe; nothing queues up here.
    asio::awaitable<void> pump_video() {
        for (;;) {
            auto [ec, n] =
                co_await ffmpeg_->stdout_pipe().async_read_some(asio::buffer(*video_), asio::as_tuple(asio::use_awaitable));
            if (ec || loop_ended_) co_return;
            video_seen_ = true;
            first_video_.cancel();
            if (!co_await send(std::string_view(video_->data(), n), true)) co_return;
            if (loop_ended_) co_return;
        }
    }

    // ffmpeg's standard error into the tail, until ffmpeg closes it.
    asio::awaitable<void> pump_log() {
        std::array<char, LOG_READ> buffer;
        for (;;) {
            auto [ec, n] =
                co_await ffmpeg_->stderr_pipe().async_read_some(asio::buffer(buffer), asio::as_tuple(asio::use_awaitable));
            if (ec) break;
            log_.append(std::string_view(buffer.data(), n));
        }
        log_open_ = false;
        log_done_.cancel();
    }

    // The page says nothing we need: everything is dropped until it closes or goes away.
    asio::awaitable<void> read_page() {
        std::array<char, PAGE_READ> buffer;
        for (;;) {
            auto [ec, n] = co_await ws_.async_read_some(asio::buffer(buffer), asio::as_tuple(asio::use_awaitable));
            if (ec) break;
        }
        end_loop();
    }

    asio::awaitable<void> watch_first_video() {
        first_video_.expires_after(timings_.first_video);
        auto [ec] = co_await first_video_.async_wait(asio::as_tuple(asio::use_awaitable));
        if (ec || video_seen_ || loop_ended_) co_return;
        timed_out_ = true;
        end_loop();
    }

    // Whichever part sees the end first: the video pump stops (its pipe closes, and ffmpeg's next
    // write fails) and the timer no longer matters.
    void end_loop() {
        if (loop_ended_) return;
        loop_ended_ = true;
        first_video_.cancel();
        beast::error_code ignored;
        if (ffmpeg_) ffmpeg_->stdout_pipe().close(ignored);
    }

    // ffmpeg has ended (or been handed to the reaper): what it wrote last is read within a moment.
    asio::awaitable<void> wait_for_log() {
        if (!log_open_) co_return;
        log_done_.expires_after(LOG_DRAIN_LIMIT);
        co_await log_done_.async_wait(asio::as_tuple(asio::use_awaitable));
        beast::error_code ignored;
        if (log_open_) ffmpeg_->stderr_pipe().close(ignored);
    }

    // False when the message couldn't be sent. The page must take it within the send limit, or the
    // connection is cut: a page that stops reading must not hold ffmpeg and this task for ever.
    asio::awaitable<bool> send(std::string_view bytes, bool binary) {
        ws_.binary(binary);
        const unsigned sending = ++send_number_;
        send_deadline_.expires_after(timings_.send_limit);
        send_deadline_.async_wait([self = shared_from_this(), sending](beast::error_code ec) {
            if (ec || self->send_number_ != sending || !self->sending_) return;
            beast::error_code ignored;
            beast::get_lowest_layer(self->ws_).socket().close(ignored);
        });
        sending_ = true;
        auto [ec, n] = co_await ws_.async_write(asio::buffer(bytes.data(), bytes.size()), asio::as_tuple(asio::use_awaitable));
        sending_ = false;
        send_deadline_.cancel();
        co_return !ec;
    }

    // Tells the page what went wrong; a page that is gone doesn't hear it, and that's fine. ffmpeg
    // repeats the camera's address in its errors, password and all: that stays here.
    asio::awaitable<void> send_error(const std::string& message) {
        Json body = Json::object();
        body["type"] = "error";
        body["error"] = mask_url_passwords(message);
        co_await send(to_compact(body), false);
    }

    asio::awaitable<void> close_socket() {
        co_await ws_.async_close(websocket::close_code::normal, asio::as_tuple(asio::use_awaitable));
        beast::error_code ignored;
        beast::get_lowest_layer(ws_).socket().close(ignored);
    }

    WsStream ws_;
    CameraStreamTimings timings_;
    ConcurrencyLimit::Permit permit_;  // one of the ffmpeg places, held until this stream is gone
    std::unique_ptr<ChildProcess> ffmpeg_;
    ErrorTail log_;
    asio::steady_timer first_video_;
    asio::steady_timer send_deadline_;
    asio::steady_timer log_done_;  // cancelled when ffmpeg's standard error has closed
    std::unique_ptr<std::array<char, VIDEO_READ>> video_;
    unsigned send_number_ = 0;
    bool sending_ = false;
    bool video_seen_ = false;
    bool loop_ended_ = false;
    bool timed_out_ = false;
    bool log_open_ = true;
};

asio::awaitable<void> close_too_many(WsStream& ws) {
    Json body = Json::object();
    body["type"] = "error";
    body["error"] = TOO_MANY_STREAMS;
    std::string text = to_compact(body);
    ws.text(true);
    co_await ws.async_write(asio::buffer(text), asio::as_tuple(asio::use_awaitable));
    websocket::close_reason reason(websocket::close_code::try_again_later, TOO_MANY_STREAMS);
    co_await ws.async_close(reason, asio::as_tuple(asio::use_awaitable));
    beast::error_code ignored;
    beast::get_lowest_layer(ws).socket().close(ignored);
}

}  // namespace

std::variant<std::string, CameraRefusal> camera_source_from_query(std::string_view query) {
    auto url = last_query_value(query, "url");
    if (!url || url->empty()) return CameraRefusal{"url is required"};
    if (auto refusal = camera_address_refusal(*url)) return CameraRefusal{*refusal};
    return lower_case_scheme(std::move(*url));
}

http::UpgradeHandler open_camera_socket(std::shared_ptr<AppState> state) {
    return [state](beast::tcp_stream stream, beast::flat_buffer, http::RequestContext ctx) -> asio::awaitable<void> {
        auto source = camera_source_from_query(ctx.query);
        if (auto* refusal = std::get_if<CameraRefusal>(&source)) {
            co_await http::refuse_upgrade(stream, http::Status::bad_request, refusal->text, HANDSHAKE_LIMIT);
            co_return;
        }
        WsStream ws(std::move(stream));
        ws.set_option(websocket::stream_base::timeout{HANDSHAKE_LIMIT, PAGE_IDLE_LIMIT, true});
        auto [ec] = co_await ws.async_accept(ctx.request, asio::as_tuple(asio::use_awaitable));
        if (ec) co_return;
        auto permit = state->cameras->ffmpeg_children->try_take();
        if (!permit) {
            co_await close_too_many(ws);
            co_return;
        }
        auto camera = std::make_shared<CameraStream>(std::move(ws), state->cameras->timings, std::move(*permit));
        co_await camera->run(std::get<std::string>(std::move(source)));
    };
}

}  // namespace vorn
