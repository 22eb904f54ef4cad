#include "server/http/http_server.hpp"

#include <boost/beast/websocket.hpp>

#include <iostream>

#include "server/http/reply.hpp"
#include "server/http/request_framing.hpp"
#include "server/http/request_screen.hpp"
#include "server/http/streamed_body.hpp"

namespace vorn::http {

namespace {

using tcp = asio::ip::tcp;

// Headers past this size are refused; no browser or device needs more.
constexpr std::size_t HEADER_LIMIT = 64 * 1024;

void split_target(std::string_view target, std::string& path, std::string& query) {
    auto q = target.find('?');
    path.assign(target.substr(0, q));
    if (q == std::string_view::npos) query.clear();
    else query.assign(target.substr(q + 1));
}

bool is_http2_preface(const bhttp::request_header<>& head) {
    return head.method_string() == "PRI" && head.target() == "*" && head.version() == 20;
}

// Expected ends of a connection, answered with nothing: the peer left, or was too slow.
bool is_quiet_end(const beast::error_code& ec) {
    return ec == bhttp::error::end_of_stream || ec == asio::error::eof || ec == asio::error::connection_reset ||
           ec == asio::error::operation_aborted || ec == beast::error::timeout;
}

using Clock = std::chrono::steady_clock;

// How much an idle connection's first read may take in at once.
constexpr std::size_t IDLE_READ = 4096;

class Connection : public std::enable_shared_from_this<Connection> {
public:
    Connection(tcp::socket socket, std::shared_ptr<const Router> router, std::shared_ptr<const ServeOptions> options)
        : socket_(std::move(socket)), watchdog_(socket_.get_executor()), router_(std::move(router)),
          options_(std::move(options)), limit_{[this](Clock::duration d) { set_limit(d); }, [this] { lift_limit(); }} {}

    asio::awaitable<void> run() {
        beast::error_code ec;
        client_ = socket_.remote_endpoint(ec);
        try {
            for (bool first = true;; first = false) {
                if (!first && !co_await wait_while_idle()) break;
                if (!co_await serve_one()) break;
            }
        } catch (const boost::system::system_error&) {
            // the peer went away mid-request: nothing left to answer
        }
        if (!upgraded_ && socket_.is_open()) {
            socket_.shutdown(tcp::socket::shutdown_send, ec);
            co_await drain_before_close();
            socket_.close(ec);
        }
        ended_ = true;
        watchdog_.cancel();
    }

private:
    // The time limit of what the connection waits for now, counted from now. Setting one only
    // stores its end; the connection's one timer stays armed at an earlier end and, when it fires,
    // waits on to the current one. So a kept-alive connection touches its timer about once per
    // limit's length instead of at every read and write; only a limit ending sooner than the armed
    // one re-arms it at once.
    void set_limit(Clock::duration d) {
        deadline_ = Clock::now() + d;
        if (deadline_ < armed_for_) arm(deadline_);
    }

    // Once a read or write is done, nothing waits on the peer: a handler may take as long as its
    // work takes. The armed timer, when it fires, finds no limit and waits for the next.
    void lift_limit() { deadline_ = Clock::time_point::max(); }

    // Once the current limit has passed, the socket is closed, which ends the read or write that
    // waits with an error.
    void arm(Clock::time_point at) {
        armed_for_ = at;
        watchdog_.expires_at(at);
        watchdog_.async_wait([self = shared_from_this(), at](const beast::error_code& ec) {
            if (ec || self->ended_ || self->upgraded_ || self->armed_for_ != at) return;  // cancelled or re-armed
            if (Clock::now() < self->deadline_) {
                self->arm(self->deadline_);
                return;
            }
            self->timed_out_ = true;
            beast::error_code ignored;
            self->socket_.close(ignored);
        });
    }

    // After a refusal the client may still be sending a body we won't read. Closing with unread
    // bytes resets the connection, and the reset can destroy our answer before the client reads
    // it; so read and drop what still comes, for a moment and up to a bound, then close.
    asio::awaitable<void> drain_before_close() {
        static constexpr std::size_t DRAIN_LIMIT = 64 * 1024 * 1024;
        set_limit(std::chrono::seconds(2));
        char sink[16384];
        std::size_t drained = 0;
        while (drained < DRAIN_LIMIT) {
            auto [ec, n] = co_await socket_.async_read_some(asio::buffer(sink), asio::as_tuple(asio::use_awaitable));
            if (ec) break;
            drained += n;
        }
    }

    // Between requests a kept-alive connection may stay quiet for the idle time; the header time
    // starts with the next request's first byte. False when the connection should end.
    asio::awaitable<bool> wait_while_idle() {
        if (buffer_.size() > 0) co_return true;  // the next request came with the last one
        set_limit(options_->idle);
        auto [ec, n] = co_await socket_.async_read_some(buffer_.prepare(IDLE_READ), asio::as_tuple(asio::use_awaitable));
        buffer_.commit(n);
        co_return !ec;
    }

    // Returns false when the connection should end.
    asio::awaitable<bool> serve_one() {
        bhttp::request_parser<bhttp::string_body> parser;
        parser.header_limit(HEADER_LIMIT);
        parser.body_limit(boost::none);
        set_limit(options_->header);
        auto [ec, n] = co_await bhttp::async_read_header(socket_, buffer_, parser, asio::as_tuple(asio::use_awaitable));
        lift_limit();
        if (ec) {
            if (!is_quiet_end(ec) && !timed_out_) co_await send(text_reply(Status::bad_request, "Bad request"), false);
            co_return false;
        }
        auto& head = parser.get();
        if (is_http2_preface(head) || (head.version() != 11 && head.version() != 10)) {
            co_await send(text_reply(Status::bad_request, "Bad request"), false);
            co_return false;
        }
        // A head that breaks the message rules ends the connection: with a body of unknown length,
        // whatever follows could be taken for a request of its own.
        auto refusal = refuse_unknown_body_length(head, parser.chunked());
        if (!refusal) refusal = refuse_bad_host(head);
        if (!refusal) refusal = take_absolute_target(head);
        if (refusal) {
            co_await send(std::move(*refusal), false);
            co_return false;
        }

        RequestContext ctx;
        split_target(head.target(), ctx.path, ctx.query);
        ctx.client = client_;
        Verb method = head.method();
        // The head moves to the handler's request; the parser needs only its own state for the body.
        ctx.request.base() = std::move(head.base());
        if (auto refusal = refuse_cross_site(ctx)) co_return co_await refuse_unread(parser, std::move(*refusal));

        // The sign-in routes come first and never pass the gate.
        auto pub = router_->match_public(method, ctx.path);
        if (pub.outcome == Router::Outcome::Matched) {
            ctx.params = std::move(pub.params);
            co_return co_await run_route(parser, *pub.route, ctx, pub.head_as_get);
        }
        if (pub.outcome == Router::Outcome::MethodNotAllowed) {
            co_return co_await refuse_unread(parser, text_reply(Status::method_not_allowed, "Method Not Allowed"));
        }

        if (auto& gate = router_->gate()) {
            ctx.request.body().clear();
            if (auto refusal = co_await gate(ctx)) co_return co_await refuse_unread(parser, std::move(*refusal));
        }

        auto m = router_->match_protected(method, ctx.path);
        switch (m.outcome) {
            case Router::Outcome::Matched:
                ctx.params = std::move(m.params);
                co_return co_await run_route(parser, *m.route, ctx, m.head_as_get);
            case Router::Outcome::MethodNotAllowed:
                co_return co_await refuse_unread(parser, text_reply(Status::method_not_allowed, "Method Not Allowed"));
            case Router::Outcome::BadSegment:
                co_return co_await refuse_unread(parser, text_reply(Status::bad_request, "Invalid URL: path segment is not UTF-8"));
            case Router::Outcome::NoRoute:
                break;
        }
        // Static files take no body; whatever came is read and dropped within the default limit.
        if (!co_await read_body(parser, DEFAULT_BODY_LIMIT, ctx)) co_return false;
        Response res = co_await router_->fallback()(ctx);
        co_return co_await finish(std::move(res), ctx, method == Verb::head);
    }

    asio::awaitable<bool> run_route(bhttp::request_parser<bhttp::string_body>& parser, const Route& route,
                                    RequestContext& ctx, bool head_only) {
        if (route.upgrade) {
            if (!beast::websocket::is_upgrade(ctx.request)) {
                co_return co_await refuse_unread(parser, text_reply(Status::bad_request, "Expected a WebSocket upgrade"));
            }
            // The connection now belongs to the socket's task, under its own time rules.
            upgraded_ = true;
            watchdog_.cancel();
            co_await route.upgrade(beast::tcp_stream(std::move(socket_)), std::move(buffer_), std::move(ctx));
            co_return false;
        }
        if (auto refusal = refuse_non_json_body(ctx, route.body)) co_return co_await refuse_unread(parser, std::move(*refusal));
        if (route.streamed) {
            // Named first: g++ 12 destroys a lambda made inside a co_await expression twice.
            SendContinue go_on;
            if (expects_continue(ctx.request)) go_on = [this] { return send_continue(); };
            auto streaming = run_streamed_route(socket_, buffer_, parser, route.streamed, route.body_limit, ctx, limit_,
                                                options_->body_progress, std::move(go_on));
            auto reply = co_await std::move(streaming);
            if (!reply) co_return false;
            if (!reply->body_read) ctx.request.keep_alive(false);  // the rest of the body is still coming
            co_return co_await finish(std::move(reply->response), ctx, head_only);
        }
        if (!co_await read_body(parser, route.body_limit, ctx)) co_return false;
        Response res = co_await route.handler(ctx);
        co_return co_await finish(std::move(res), ctx, head_only);
    }

    // Reads the body within `limit`; answers 413 and ends the connection when it is longer. A body
    // may take long as a whole, but each read must bring bytes within the body progress time.
    asio::awaitable<bool> read_body(bhttp::request_parser<bhttp::string_body>& parser, std::size_t limit,
                                    RequestContext& ctx) {
        if (!parser.is_done()) {
            if (auto len = parser.content_length(); len && *len > limit) {
                co_await send(body_too_large(), false);
                co_return false;
            }
            if (expects_continue(ctx.request)) {
                auto ec = co_await send_continue();
                if (ec) co_return false;
            }
            parser.body_limit(limit);
            while (!parser.is_done()) {
                set_limit(options_->body_progress);
                auto [ec, n] = co_await bhttp::async_read_some(socket_, buffer_, parser, asio::as_tuple(asio::use_awaitable));
                lift_limit();
                if (ec == bhttp::error::body_limit || is_malformed_message(ec)) {
                    // Named first: g++ 12 destroys a temporary of a conditional inside co_await twice.
                    Response refusal = ec == bhttp::error::body_limit ? body_too_large() : malformed_body();
                    co_await send(std::move(refusal), false);
                    co_return false;
                }
                if (ec) co_return false;
            }
        }
        ctx.request.body() = std::move(parser.get().body());
        co_return true;
    }

    // Answers without reading the body; when a body is on its way the connection can't be reused.
    asio::awaitable<bool> refuse_unread(bhttp::request_parser<bhttp::string_body>& parser, Response res) {
        bool keep = parser.is_done() && parser.keep_alive();
        co_return co_await send(std::move(res), keep) && keep;
    }

    asio::awaitable<bool> finish(Response res, const RequestContext& ctx, bool head_only) {
        bool keep = ctx.request.keep_alive();
        if (ctx.reply_body) {
            auto sending = send_streamed_reply(socket_, std::move(res), *ctx.reply_body, keep, head_only, limit_,
                                               options_->write_progress);
            bool sent = co_await std::move(sending);
            co_return sent && keep;
        }
        if (head_only) {
            auto length = res.body().size();
            res.body().clear();
            res.content_length(length);
            res.keep_alive(keep);
            bhttp::response_serializer<bhttp::string_body> sr{res};
            set_limit(options_->write_progress);
            auto [ec, n] = co_await bhttp::async_write_header(socket_, sr, asio::as_tuple(asio::use_awaitable));
            lift_limit();
            co_return !ec && keep;
        }
        co_return co_await send(std::move(res), keep) && keep;
    }

    // A large answer may take long as a whole, but the peer must take some of it within the write
    // progress time, each time.
    asio::awaitable<bool> send(Response res, bool keep_alive) {
        res.version(11);
        res.keep_alive(keep_alive);
        if (!res.has_content_length() && !res.chunked()) res.prepare_payload();
        bhttp::response_serializer<bhttp::string_body> sr{res};
        while (!sr.is_done()) {
            set_limit(options_->write_progress);
            auto [ec, n] = co_await bhttp::async_write_some(socket_, sr, asio::as_tuple(asio::use_awaitable));
            lift_limit();
            if (ec) co_return false;
        }
        co_return true;
    }

    // The interim answer a client that sent "Expect: 100-continue" waits for before its body: the
    // head is accepted. An error when it couldn't be sent.
    asio::awaitable<beast::error_code> send_continue() {
        bhttp::response<bhttp::empty_body> go_on{Status::continue_, 11};
        set_limit(options_->write_progress);
        auto [ec, n] = co_await bhttp::async_write(socket_, go_on, asio::as_tuple(asio::use_awaitable));
        lift_limit();
        co_return ec;
    }

    tcp::socket socket_;
    asio::steady_timer watchdog_;
    beast::flat_buffer buffer_;
    std::shared_ptr<const Router> router_;
    std::shared_ptr<const ServeOptions> options_;
    TimeLimit limit_;  // set_limit and lift_limit, for the streamed bodies and replies
    tcp::endpoint client_;
    Clock::time_point deadline_ = Clock::time_point::max();   // the current limit's end
    Clock::time_point armed_for_ = Clock::time_point::max();  // when the timer fires
    bool upgraded_ = false;
    bool ended_ = false;
    bool timed_out_ = false;
};

}  // namespace

asio::awaitable<void> serve(std::shared_ptr<tcp::acceptor> acceptor, std::shared_ptr<const Router> router,
                            ServeOptions options) {
    auto shared_options = std::make_shared<const ServeOptions>(std::move(options));
    auto ioc_ex = acceptor->get_executor();
    bool failing = false;  // the console hears of a run of failed accepts once
    for (;;) {
        asio::any_io_executor home = shared_options->connection_executor ? shared_options->connection_executor()
                                                                          : asio::make_strand(ioc_ex);
        auto [ec, socket] = co_await acceptor->async_accept(home, asio::as_tuple(asio::use_awaitable));
        if (ec == asio::error::operation_aborted || !acceptor->is_open()) co_return;
        if (ec) {
            // Too many open files, say: the connection stays queued and an accept at once would fail
            // again at once. Pause, so the loop doesn't spin while the others are served.
            if (shared_options->on_accept_error) shared_options->on_accept_error(ec);
            if (!failing) std::cerr << "[http] accept failed: " << ec.message() << " - pausing before each next try\n" << std::flush;
            failing = true;
            asio::steady_timer pause(co_await asio::this_coro::executor, shared_options->accept_pause);
            co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
            continue;
        }
        if (failing) std::cerr << "[http] accepting connections again\n" << std::flush;
        failing = false;
        socket.set_option(tcp::no_delay(true), ec);
        auto conn = std::make_shared<Connection>(std::move(socket), router, shared_options);
        asio::co_spawn(home, [conn]() { return conn->run(); }, asio::detached);
    }
}

}  // namespace vorn::http
