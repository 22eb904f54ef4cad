// The HTTP server's own rules over real sockets: its life beside the acceptor it serves, its time
// limits on slow and idle peers, and its pause after a failed accept.
#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include <boost/beast/websocket.hpp>

#include "server/http/reply.hpp"
#include "tests/support/loopback_server.hpp"

namespace vorn {
namespace {

using tcp = boost::asio::ip::tcp;
namespace bhttp = boost::beast::http;

std::shared_ptr<const http::Router> hello_router() {
    auto router = std::make_shared<http::Router>();
    router->set_fallback([](http::RequestContext&) -> asio::awaitable<http::Response> {
        co_return http::text_reply(http::Status::ok, "hello");
    });
    return router;
}

// The accept loop shares its acceptor: a server torn down while clients connect leaves nothing
// behind that the loop still reads (it read the acceptor after the test had freed it).
TEST(HttpServe, ServersTornDownWhileClientsConnect) {
    AsyncRuntime runtime{4, 2};
    runtime.start();
    auto router = hello_router();
    for (int round = 0; round < 100; ++round) {
        auto server = std::make_unique<test::LoopbackServer>(runtime, router);
        std::atomic<bool> stop{false};
        std::atomic<int> connected{0};
        std::thread client([&, port = server->port()] {
            boost::asio::io_context io;
            while (!stop) {
                tcp::socket socket(io);
                boost::system::error_code ec;
                socket.connect(tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), port), ec);
                if (!ec) ++connected;
            }
        });
        while (connected == 0) std::this_thread::yield();
        server.reset();
        stop = true;
        client.join();
    }
    test::LoopbackServer last(runtime, router);
    EXPECT_EQ(test::get(last.port(), "/").body, "hello");
}

using namespace std::chrono_literals;

std::shared_ptr<const http::Router> timing_router() {
    auto router = std::make_shared<http::Router>();
    router->add_protected(http::Route{http::Verb::post, "/size",
                                      [](http::RequestContext& ctx) -> asio::awaitable<http::Response> {
                                          co_return http::text_reply(http::Status::ok, std::to_string(ctx.request.body().size()));
                                      },
                                      nullptr});
    router->add_protected(http::Route{http::Verb::get, "/big",
                                      [](http::RequestContext&) -> asio::awaitable<http::Response> {
                                          co_return http::text_reply(http::Status::ok, std::string(64 * 1024 * 1024, 'x'));
                                      },
                                      nullptr});
    // A WebSocket that answers each text with the same text.
    router->add_protected(http::Route{
        http::Verb::get, "/echo-ws", nullptr,
        [](boost::beast::tcp_stream stream, boost::beast::flat_buffer, http::RequestContext ctx) -> asio::awaitable<void> {
            boost::beast::websocket::stream<boost::beast::tcp_stream> ws(std::move(stream));
            auto [ec] = co_await ws.async_accept(ctx.request, asio::as_tuple(asio::use_awaitable));
            for (boost::beast::flat_buffer buffer; !ec; buffer.clear()) {
                std::tie(ec, std::ignore) = co_await ws.async_read(buffer, asio::as_tuple(asio::use_awaitable));
                if (!ec) std::tie(ec, std::ignore) = co_await ws.async_write(buffer.data(), asio::as_tuple(asio::use_awaitable));
            }
        }});
    router->set_fallback([](http::RequestContext&) -> asio::awaitable<http::Response> {
        co_return http::text_reply(http::Status::ok, "hello");
    });
    return router;
}

// A plain client socket on loopback.
class RawClient {
public:
    explicit RawClient(unsigned short port) : socket_(io_) {
        socket_.connect(tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), port));
    }
    void send(const std::string& bytes) { boost::asio::write(socket_, boost::asio::buffer(bytes)); }
    // Everything the server sends until it closes the connection; nullopt if it is still open
    // after `limit` (far longer than any limit the tests set: the wait ends with the close).
    std::optional<std::string> read_until_closed(std::chrono::milliseconds limit = 10s) {
        std::string out;
        char buf[65536];
        bool closed = false;
        std::function<void(boost::system::error_code, std::size_t)> on_read = [&](boost::system::error_code ec, std::size_t n) {
            out.append(buf, n);
            if (ec) closed = true;
            else socket_.async_read_some(boost::asio::buffer(buf), on_read);
        };
        socket_.async_read_some(boost::asio::buffer(buf), on_read);
        io_.restart();
        io_.run_for(limit);
        if (closed) return out;
        socket_.cancel();
        io_.restart();
        io_.run();
        return std::nullopt;
    }
    // One whole answer to a request on this connection, which stays open.
    std::string read_answer() {
        bhttp::response<bhttp::string_body> res;
        bhttp::read(socket_, buffer_, res);
        return res.body();
    }
    tcp::socket& socket() { return socket_; }

private:
    boost::asio::io_context io_;
    tcp::socket socket_;
    boost::beast::flat_buffer buffer_;
};

class HttpTimeLimits : public ::testing::Test {
protected:
    void start(http::ServeOptions options) {
        runtime.start();
        server = std::make_unique<test::LoopbackServer>(runtime, timing_router(), std::move(options));
    }
    ~HttpTimeLimits() override {
        server.reset();
        runtime.stop();
    }
    AsyncRuntime runtime{2, 2};
    std::unique_ptr<test::LoopbackServer> server;
};

TEST_F(HttpTimeLimits, AHeaderMustArriveWholeInTime) {
    start({.header = 200ms});
    RawClient silent(server->port());
    EXPECT_EQ(silent.read_until_closed(), "");
    RawClient slow(server->port());
    slow.send("GET / HTTP/1.1\r\nHost: x\r\n");
    EXPECT_EQ(slow.read_until_closed(), "");  // closed, nothing answered
    EXPECT_EQ(test::get(server->port(), "/").body, "hello");
}

TEST_F(HttpTimeLimits, ABodyMustKeepComing) {
    start({.body_progress = 200ms});
    RawClient stalled(server->port());
    stalled.send("POST /size HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n\r\nabc");
    EXPECT_EQ(stalled.read_until_closed(), "");
}

// The body time counts from the last bytes, not from the start: a slow, steady body is read whole.
TEST_F(HttpTimeLimits, ASlowButSteadyBodyIsRead) {
    start({.body_progress = 1s});
    RawClient steady(server->port());
    // Twelve bytes 100 ms apart take longer than the body time, and a gap would have to grow
    // tenfold on a busy machine to reach it.
    steady.send("POST /size HTTP/1.1\r\nHost: x\r\nContent-Length: 12\r\n\r\n");
    for (int i = 0; i < 12; ++i) {
        std::this_thread::sleep_for(100ms);
        steady.send("b");
    }
    EXPECT_EQ(steady.read_answer(), "12");
}

// A kept-alive connection may wait longer than the header time for its next request, and is closed
// once the idle time is over.
TEST_F(HttpTimeLimits, AnIdleConnectionIsClosedAfterTheIdleTime) {
    start({.header = 200ms, .idle = 3s});
    RawClient client(server->port());
    client.send("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_EQ(client.read_answer(), "hello");
    std::this_thread::sleep_for(600ms);
    client.send("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_EQ(client.read_answer(), "hello");
    EXPECT_EQ(client.read_until_closed(), "");
}

// An answer the client doesn't take is given up once no byte of it moved for the write time.
// The connection is then closed with a byte the server never read, so the client sees a reset.
TEST_F(HttpTimeLimits, AnAnswerMustBeTakenInTime) {
    start({.write_progress = 200ms});
    RawClient client(server->port());
    client.socket().set_option(boost::asio::socket_base::receive_buffer_size(4096));
    client.send("GET /big HTTP/1.1\r\nHost: x\r\n\r\n");
    char first[16];
    boost::asio::read(client.socket(), boost::asio::buffer(first));  // the answer is being written
    client.send("X");
    pollfd fd{client.socket().native_handle(), 0, 0};
    ASSERT_EQ(::poll(&fd, 1, 10'000), 1) << "the server is still writing";
    EXPECT_NE(fd.revents & (POLLERR | POLLHUP), 0);
}

// Once upgraded, a socket keeps its own rules: none of the HTTP time limits close it.
TEST_F(HttpTimeLimits, AnUpgradedSocketKeepsItsOwnRules) {
    start({.header = 100ms, .body_progress = 100ms, .idle = 100ms, .write_progress = 100ms});
    test::WsClient ws(server->port(), "/echo-ws");
    std::this_thread::sleep_for(600ms);
    ws.send("still here");
    EXPECT_EQ(ws.read(), "still here");
}

// Out of file descriptors, an accept fails while the connection stays queued: the loop pauses
// between tries instead of spinning, and serves the connection once descriptors are free again.
TEST(HttpServe, AFailedAcceptPausesBeforeTheNextTry) {
    AsyncRuntime runtime{2, 2};
    runtime.start();
    std::atomic<int> failures{0};
    http::ServeOptions options;
    options.accept_pause = 100ms;
    options.on_accept_error = [&](const boost::system::error_code& ec) {
        if (ec == boost::asio::error::no_descriptors) ++failures;
    };
    test::LoopbackServer server(runtime, hello_router(), options);

    boost::asio::io_context io;  // made first: an io_context needs descriptors of its own
    tcp::socket client(io);
    rlimit saved{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
    std::vector<int> fillers;
    for (int fd; (fd = ::open("/dev/null", O_RDONLY)) >= 0 && fillers.size() < 100'000;) fillers.push_back(fd);
    rlimit low = saved;
    low.rlim_cur = fillers.empty() ? 64 : static_cast<rlim_t>(fillers.back()) + 1;
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
    ::close(fillers.back());  // one descriptor left: the client's socket takes it
    fillers.pop_back();

    client.connect(tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), server.port()));
    while (failures == 0) std::this_thread::yield();
    auto from = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(1s);
    int counted = failures.load();
    // The window as it really was: a sleep may last longer than asked on a busy machine.
    auto paused = (std::chrono::steady_clock::now() - from) / options.accept_pause;

    for (int fd : fillers) ::close(fd);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);
    // One failure before the window and about one a pause within it; a spinning loop fails thousands of times.
    EXPECT_LE(counted, 3 * (2 + paused)) << "in " << paused << " pauses";

    std::string request = "GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
    boost::asio::write(client, boost::asio::buffer(request));
    bhttp::response<bhttp::string_body> res;
    boost::beast::flat_buffer buffer;
    bhttp::read(client, buffer, res);
    EXPECT_EQ(res.body(), "hello");
}

}  // namespace
}  // namespace vorn
