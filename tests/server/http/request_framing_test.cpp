// How the server reads a request's framing, as a conformance probe sends it: raw bytes on a loopback
// connection in, the answers that come back and whether the connection was then closed, out.
// Covers bodies whose length can't be known (a request smuggled behind them must never run), broken
// chunked bodies, the Host rules, absolute-form targets, "Expect: 100-continue", and a handler that
// takes longer than the read limits.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "server/http/reply.hpp"
#include "server/http/streamed_body.hpp"
#include "tests/support/loopback_server.hpp"
#include "tests/support/raw_http_probe.hpp"

namespace vorn {
namespace {

using namespace std::chrono_literals;
namespace bhttp = boost::beast::http;

// Routes of the shape the program has: a JSON POST, a listing that must never run unasked, a route
// that takes other bytes, a streamed route that may refuse before reading, and slow ones.
class RequestFraming : public ::testing::Test {
protected:
    void start(http::ServeOptions options = {}) {
        auto router = std::make_shared<http::Router>();
        router->add_protected({http::Verb::post, "/api/macros",
                               [](http::RequestContext& ctx) -> asio::awaitable<http::Response> {
                                   co_return http::text_reply(http::Status::ok, "got " + ctx.request.body());
                               }});
        router->add_protected({http::Verb::get, "/api/instances",
                               [this](http::RequestContext&) -> asio::awaitable<http::Response> {
                                   ++listed;
                                   co_return http::text_reply(http::Status::ok, "instances");
                               }});
        router->add_protected({http::Verb::get, "/api/health",
                               [](http::RequestContext& ctx) -> asio::awaitable<http::Response> {
                                   co_return http::text_reply(http::Status::ok, "health " + ctx.query);
                               }});
        router->add_protected({http::Verb::post, "/api/upload", nullptr, nullptr, 1024,
                               [](http::RequestContext& ctx, http::BodyReader& body) -> asio::awaitable<http::Response> {
                                   if (ctx.request["x-refuse"] == "yes")
                                       co_return http::text_reply(http::Status::service_unavailable, "busy");
                                   std::string all;
                                   char piece[256];
                                   while (std::size_t n = co_await body.read_some(boost::asio::buffer(piece))) all.append(piece, n);
                                   co_return http::text_reply(http::Status::ok, "got " + all);
                               }});
        // Answers after `slow`, once the body (if any) has been read.
        router->add_protected({http::Verb::post, "/api/slow",
                               [this](http::RequestContext& ctx) -> asio::awaitable<http::Response> {
                                   boost::asio::steady_timer wait(co_await asio::this_coro::executor, slow);
                                   co_await wait.async_wait(asio::use_awaitable);
                                   co_return http::text_reply(http::Status::ok, "slow " + ctx.request.body());
                               }});
        router->add_protected({http::Verb::post, "/api/slow-streamed", nullptr, nullptr, 1024,
                               [this](http::RequestContext&, http::BodyReader& body) -> asio::awaitable<http::Response> {
                                   std::string all;
                                   char piece[256];
                                   while (std::size_t n = co_await body.read_some(boost::asio::buffer(piece))) all.append(piece, n);
                                   boost::asio::steady_timer wait(co_await asio::this_coro::executor, slow);
                                   co_await wait.async_wait(asio::use_awaitable);
                                   co_return http::text_reply(http::Status::ok, "slow " + all);
                               }});
        router->set_fallback([](http::RequestContext&) -> asio::awaitable<http::Response> {
            co_return http::text_reply(http::Status::not_found, "Not found");
        });
        runtime.start();
        server = std::make_unique<test::LoopbackServer>(runtime, router, std::move(options));
    }
    ~RequestFraming() override {
        server.reset();
        runtime.stop();
    }
    test::HttpExchange exchange(const std::vector<std::string>& pieces) {
        test::RawHttpProbe probe(server->port());
        for (auto& p : pieces) probe.send(p);
        return probe.finish();
    }

    AsyncRuntime runtime{2, 2};
    std::unique_ptr<test::LoopbackServer> server;
    std::atomic<int> listed{0};
    std::chrono::milliseconds slow{0};
};

const std::string SMUGGLED = "GET /api/instances HTTP/1.1\r\nHost: x\r\n\r\n";
const std::string CLOSE_AFTER = "GET /api/health HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";

std::string post_head(const std::string& framing, const std::string& version = "HTTP/1.1") {
    return "POST /api/macros " + version + "\r\nHost: x\r\n" + framing + "\r\n";
}

// A body whose length can't be known closes the connection after one 400: what follows it is never
// read as a request.
TEST_F(RequestFraming, TransferCodingsThatDoNotEndInChunked) {
    start();
    struct Row {
        std::string head;
        std::vector<unsigned> statuses;
    };
    const Row rows[] = {
        {post_head("Transfer-Encoding: gzip\r\n"), {400}},
        {post_head("Transfer-Encoding: identity\r\n"), {400}},
        {post_head("Transfer-Encoding: chunked, identity\r\n"), {400}},
        {post_head("Transfer-Encoding: gzip, deflate\r\n"), {400}},
        {post_head("Transfer-Encoding: chunked, chunked\r\n"), {400}},
        {post_head("Transfer-Encoding: chunked\r\nTransfer-Encoding: gzip\r\n"), {400}},
        {post_head("Transfer-Encoding: gzip\r\nContent-Length: 3\r\n"), {400}},
        {post_head("Content-Length: 3\r\nTransfer-Encoding: gzip\r\n"), {400}},
        {post_head("Content-Length: 3\r\nTransfer-Encoding: chunked\r\n"), {400}},
        {post_head("Transfer-Encoding: chunked\r\nContent-Length: 3\r\n"), {400}},
        // chunked is last, but the coding before it is one the server can't undo
        {post_head("Transfer-Encoding: gzip, chunked\r\n"), {501}},
        // an HTTP/1.0 message with a Transfer-Encoding has faulty framing
        {post_head("Transfer-Encoding: chunked\r\n", "HTTP/1.0"), {400}},
    };
    for (auto& row : rows) {
        SCOPED_TRACE(row.head);
        auto got = exchange({row.head + SMUGGLED});
        EXPECT_EQ(got.statuses, row.statuses);
        EXPECT_TRUE(got.closed);
    }
    EXPECT_EQ(listed, 0) << "a smuggled request ran";
    // The same request framed soundly, and one behind it in the same write: both are answered.
    auto sound = exchange({post_head("Transfer-Encoding: chunked\r\n") + "3\r\nabc\r\n0\r\n\r\n" + SMUGGLED + CLOSE_AFTER});
    EXPECT_EQ(sound.statuses, (std::vector<unsigned>{200, 200, 200}));
    EXPECT_EQ(sound.bodies.at(0), "got abc");
    EXPECT_EQ(listed, 1);
}

// A chunked body that breaks its own grammar gets a 400 and the connection is closed, whether the
// bytes come in one write or a byte at a time, to a route that reads whole or in pieces.
TEST_F(RequestFraming, MalformedChunkedBodies) {
    start();
    const std::string bodies[] = {
        "zz\r\nabc\r\n0\r\n\r\n",
        "-1\r\nabc\r\n0\r\n\r\n",
        "0x26\r\nabc\r\n0\r\n\r\n",
        "3\r\nabcdef\r\n0\r\n\r\n",  // more data than its size
        "3\r\nabc0\r\n\r\n",         // no line end after the data
    };
    for (std::string target : {"/api/macros", "/api/upload"}) {
        for (auto& body : bodies) {
            SCOPED_TRACE(target + " " + body);
            std::string bytes = "POST " + target + " HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n" + body + SMUGGLED;
            auto whole = exchange({bytes});
            EXPECT_EQ(whole.statuses, std::vector<unsigned>{400});
            EXPECT_TRUE(whole.closed);
            std::vector<std::string> bytewise;
            for (char c : bytes) bytewise.push_back(std::string(1, c));
            auto split = exchange(bytewise);
            EXPECT_EQ(split.statuses, std::vector<unsigned>{400});
            EXPECT_TRUE(split.closed);
        }
    }
    EXPECT_EQ(listed, 0);
}

TEST_F(RequestFraming, HostRules) {
    start();
    struct Row {
        std::string request;
        std::vector<unsigned> statuses;
    };
    const Row rows[] = {
        {"GET /api/health HTTP/1.1\r\n\r\n", {400}},
        {"GET /api/health HTTP/1.1\r\nHost: x\r\nHost: x\r\n\r\n", {400}},
        {"GET /api/health HTTP/1.1\r\nHost: x\r\nHost: y\r\n\r\n", {400}},
        {"GET /api/health HTTP/1.1\r\nHost: a b\r\n\r\n", {400}},
        {"GET /api/health HTTP/1.1\r\nHost: user@x\r\n\r\n", {400}},
        {"GET /api/health HTTP/1.1\r\nHost: x:port\r\n\r\n", {400}},
        {"POST /api/macros HTTP/1.1\r\nContent-Length: 3\r\n\r\nabc", {400}},
        // an HTTP/1.0 client may leave Host out
        {"GET /api/health HTTP/1.0\r\n\r\n", {200}},
        {"GET /api/health HTTP/1.1\r\nHost: 127.0.0.1:8090\r\nConnection: close\r\n\r\n", {200}},
        {"GET /api/health HTTP/1.1\r\nHost: [::1]:8090\r\nConnection: close\r\n\r\n", {200}},
        {"GET /api/health HTTP/1.1\r\nHost:\r\nConnection: close\r\n\r\n", {200}},  // no authority to name
    };
    for (auto& row : rows) {
        SCOPED_TRACE(row.request);
        auto got = exchange({row.request});
        EXPECT_EQ(got.statuses, row.statuses);
        EXPECT_TRUE(got.closed);
    }
    // The connection ends with the refusal: nothing after it is read.
    auto refused = exchange({"GET /api/health HTTP/1.1\r\n\r\n" + CLOSE_AFTER});
    EXPECT_EQ(refused.statuses, std::vector<unsigned>{400});
}

// The absolute form (what a client sends to a proxy) is served like its path and query; the host it
// names stands in for the Host header, also where the origin of a change is checked.
TEST_F(RequestFraming, AbsoluteFormTargets) {
    start();
    struct Row {
        std::string request;
        unsigned status;
        std::string body;
    };
    const Row rows[] = {
        {"GET http://127.0.0.1:8090/api/health HTTP/1.1\r\nHost: 127.0.0.1:8090\r\n", 200, "health "},
        {"GET http://127.0.0.1:8090/api/health?a=1 HTTP/1.1\r\nHost: 127.0.0.1:8090\r\n", 200, "health a=1"},
        {"GET HTTPS://home.example/api/health HTTP/1.1\r\nHost: elsewhere\r\n", 200, "health "},
        {"GET http://127.0.0.1:8090 HTTP/1.1\r\nHost: 127.0.0.1:8090\r\n", 404, "Not found"},
        {"GET http://127.0.0.1:8090?a=1 HTTP/1.1\r\nHost: 127.0.0.1:8090\r\n", 404, "Not found"},
        {"GET ftp://127.0.0.1:8090/api/health HTTP/1.1\r\nHost: 127.0.0.1:8090\r\n", 400, ""},
        {"GET http:///api/health HTTP/1.1\r\nHost: 127.0.0.1:8090\r\n", 400, ""},
        {"GET http://user@127.0.0.1:8090/api/health HTTP/1.1\r\nHost: 127.0.0.1:8090\r\n", 400, ""},
        // the origin check compares with the host the target names, not with the Host header
        {"POST http://home.example:8090/api/macros HTTP/1.1\r\nHost: evil.example\r\nOrigin: http://home.example:8090\r\n"
         "Content-Length: 2\r\n\r\n{}",
         200, "got {}"},
        {"POST http://home.example:8090/api/macros HTTP/1.1\r\nHost: evil.example\r\nOrigin: http://evil.example\r\n"
         "Content-Length: 2\r\n\r\n{}",
         403, ""},
    };
    for (auto& row : rows) {
        SCOPED_TRACE(row.request);
        std::string request = row.request;
        if (request.find("\r\n\r\n") == std::string::npos) request += "\r\n";
        auto got = exchange({request + CLOSE_AFTER});
        ASSERT_FALSE(got.statuses.empty());
        EXPECT_EQ(got.statuses.front(), row.status);
        if (!row.body.empty()) {
            EXPECT_EQ(got.bodies.front(), row.body);
        }
    }
}

// A client that asks "Expect: 100-continue" is told to go on once its head is accepted, and only
// then; a head refused gets its final answer alone.
TEST_F(RequestFraming, ExpectContinue) {
    start();
    const std::string interim = "HTTP/1.1 100 Continue\r\n\r\n";
    for (std::string target : {"/api/macros", "/api/upload"}) {
        SCOPED_TRACE(target);
        test::RawHttpProbe probe(server->port());
        probe.send("POST " + target + " HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: 3\r\n\r\n");
        ASSERT_TRUE(probe.read_until(interim)) << "no 100 Continue";
        probe.send("abc" + CLOSE_AFTER);
        auto got = probe.finish();
        EXPECT_EQ(got.statuses, (std::vector<unsigned>{100, 200, 200}));
        EXPECT_EQ(got.bodies.at(1), "got abc");
    }
    struct Row {
        std::string head;
        std::vector<unsigned> statuses;
    };
    const Row refused[] = {
        {"POST /api/macros HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: 9999999\r\n\r\n", {413}},
        {"PUT /api/macros HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: 3\r\n\r\n", {405}},
        {"POST /api/macros HTTP/1.1\r\nExpect: 100-continue\r\nContent-Length: 3\r\n\r\n", {400}},
        {"POST /api/upload HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: 9999\r\n\r\n", {413}},
        {"POST /api/upload HTTP/1.1\r\nHost: x\r\nx-refuse: yes\r\nExpect: 100-continue\r\nContent-Length: 3\r\n\r\n", {503}},
        {"POST /api/macros HTTP/1.1\r\nHost: x\r\nOrigin: http://evil.example\r\nExpect: 100-continue\r\nContent-Length: 3\r\n\r\n", {403}},
    };
    for (auto& row : refused) {
        SCOPED_TRACE(row.head);
        auto got = exchange({row.head});
        EXPECT_EQ(got.statuses, row.statuses);
        EXPECT_TRUE(got.closed);
    }
    // HTTP/1.0 has no interim answers: the expectation is ignored.
    auto old = exchange({"POST /api/macros HTTP/1.0\r\nExpect: 100-continue\r\nContent-Length: 3\r\n\r\nabc"});
    EXPECT_EQ(old.statuses, std::vector<unsigned>{200});
}

// Once a request is read the server is at work, not the peer: a handler may take longer than the
// header and body limits, and its answer still goes out.
TEST_F(RequestFraming, AHandlerMayTakeLongerThanTheReadLimits) {
    start({.header = 100ms, .body_progress = 100ms});
    slow = 400ms;
    struct Row {
        std::string request;
        std::string body;
    };
    const Row rows[] = {
        {"POST /api/slow HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n\r\n", "slow "},
        {"POST /api/slow HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\n\r\nabc", "slow abc"},
        {"POST /api/slow HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n", "slow abc"},
        {"POST /api/slow-streamed HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\n\r\nabc", "slow abc"},
    };
    for (auto& row : rows) {
        SCOPED_TRACE(row.request);
        std::string last = row.request;
        last.insert(last.find("\r\n\r\n"), "\r\nConnection: close");
        auto got = exchange({row.request + last});
        EXPECT_EQ(got.statuses, (std::vector<unsigned>{200, 200}));
        if (got.bodies.size() == 2) {
            EXPECT_EQ(got.bodies[0], row.body);
            EXPECT_EQ(got.bodies[1], row.body);
        }
    }
}

}  // namespace
}  // namespace vorn
