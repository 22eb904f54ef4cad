// The router over a real loopback server: matching, gate order, limits, HEAD, refusals.
#include <gtest/gtest.h>

#include "server/http/reply.hpp"
#include "tests/support/loopback_server.hpp"

namespace vorn {
namespace {

using test::LoopbackServer;
using bhttp = boost::beast::http::verb;

// Requests travel through a real socket to a server that is built anew for each test, and the
// reply shows which routing decision was taken. The handlers made here answer with their route
// name, the body size and the path parameters as JSON, so a test can read back what matched. The
// fixture registers routes, fallback and gate before the server starts. Its signed_request adds
// the header the gate wants, while the plain test::get and test::post go without it and show what
// the gate holds back.
http::Handler echo(std::string name) {
    return [name](http::RequestContext& ctx) -> asio::awaitable<http::Response> {
        Json body = {{"route", name}, {"bytes", ctx.request.body().size()}};
        // Parameters are written after the fixed keys, so a placeholder called "route" or "bytes"
        // would overwrite them.
        for (auto& [k, v] : ctx.params) body[k] = v;
        co_return http::json_reply(http::Status::ok, body);
    };
}

// A gate that lets requests through only with "x-signed: yes".
http::Gate header_gate() {
    // An empty optional lets the request go on, while a response ends it there. A missing header
    // reads as an empty string, so it is refused like a wrong value.
    return [](const http::RequestContext& ctx) -> asio::awaitable<std::optional<http::Response>> {
        if (ctx.request["x-signed"] == "yes") co_return std::nullopt;
        co_return http::text_reply(http::Status::unauthorized, "");
    };
}

class RouterTest : public ::testing::Test {
protected:
    RouterTest() {
        auto router = std::make_shared<http::Router>();
        router->add_public({http::Verb::post, "/api/login", echo("login")});
        router->add_protected({http::Verb::get, "/api/health", echo("health")});
        router->add_protected({http::Verb::post, "/api/instances", echo("add")});
        router->add_protected({http::Verb::post, "/api/instances/{id}/stop", echo("stop")});
        router->add_protected({http::Verb::post, "/api/instances/{id}/action/{action}", echo("action")});
        // Also fits the path /api/instances/x/stop, but for GET: a POST there must still reach the
        // stop route and not end in a 405.
        router->add_protected({http::Verb::get, "/api/instances/{id}/{what}", echo("detail")});
        router->add_protected({http::Verb::post, "/api/upload", echo("upload"), nullptr, 8 * 1024 * 1024});
        // The route is filled by position, so the default limit and the empty slots are spelled
        // out just to reach the body kind.
        router->add_protected({http::Verb::post, "/api/attachment", echo("attachment"), nullptr, http::DEFAULT_BODY_LIMIT,
                               nullptr, http::BodyKind::any});
        router->set_fallback([](http::RequestContext& ctx) -> asio::awaitable<http::Response> {
            co_return http::text_reply(http::Status::not_found, "Not found");
        });
        router->set_gate(header_gate());
        runtime.start();
        server = std::make_unique<LoopbackServer>(runtime, router);
    }
    ~RouterTest() override {
        // The server goes first because it runs on the runtime. Left to member destruction, it
        // would outlive the stop() below.
        server.reset();
        runtime.stop();
    }
    test::Reply signed_request(boost::beast::http::verb method, const std::string& target, const std::string& body = {}) {
        return test::request(server->port(), method, target, body, {{"x-signed", "yes"}});
    }

    AsyncRuntime runtime{2, 2};
    std::unique_ptr<LoopbackServer> server;
};

TEST_F(RouterTest, GateDecidesBeforeTheRouteAndSignInRoutesBypassIt) {
    EXPECT_EQ(test::get(server->port(), "/api/health").status, 401u);
    // Registered with add_public, so it answers 200 without the x-signed header.
    EXPECT_EQ(test::post(server->port(), "/api/login", "{}").status, 200u);
    // Method mismatch behind the gate: the unsigned request sees the gate first.
    EXPECT_EQ(test::post(server->port(), "/api/health", "").status, 401u);
    EXPECT_EQ(signed_request(bhttp::post, "/api/health").status, 405u);
}

TEST_F(RouterTest, MatchingTable) {
    struct Case {
        boost::beast::http::verb method;
        std::string target;
        unsigned status;
        std::string route;
    } cases[] = {
        {bhttp::get, "/api/health", 200, "health"},
        {bhttp::get, "/api/health?x=1", 200, "health"},
        {bhttp::post, "/api/instances/a%20b/stop", 200, "stop"},
        {bhttp::post, "/api/instances/x/action/y", 200, "action"},
        {bhttp::post, "/api/instances/x/action/y/z", 404, ""},  // falls to the fallback
        {bhttp::get, "/api/unknown", 404, ""},
        {bhttp::post, "/api/instances/%FF/stop", 400, ""},  // not UTF-8 once decoded
        {bhttp::delete_, "/api/instances", 405, ""},
    };
    for (auto& c : cases) {
        auto r = signed_request(c.method, c.target);
        EXPECT_EQ(r.status, c.status) << c.target;
        // An empty route marks answers that don't come from echo. The fallback's "Not found" isn't
        // JSON, and parsing it would throw.
        if (!c.route.empty()) {
            EXPECT_EQ(Json::parse(r.body)["route"], c.route) << c.target;
        }
    }
    // Parameters arrive percent-decoded: "a%20b" in the target becomes "a b".
    EXPECT_EQ(Json::parse(signed_request(bhttp::post, "/api/instances/a%20b/stop").body)["id"], "a b");
}

TEST_F(RouterTest, BodyLimitsPerRoute) {
    // 3,145,728 bytes: over the default limit that /api/instances has, under the 8 MiB given to
    // /api/upload.
    std::string three_mib(3 * 1024 * 1024, 'x');
    auto refused = signed_request(bhttp::post, "/api/instances", three_mib);
    EXPECT_EQ(refused.status, 413u);
    EXPECT_EQ(refused.body, "Failed to buffer the request body: length limit exceeded");
    auto accepted = signed_request(bhttp::post, "/api/upload", three_mib);
    EXPECT_EQ(accepted.status, 200u);
    EXPECT_EQ(Json::parse(accepted.body)["bytes"], three_mib.size());
}

TEST_F(RouterTest, ChunkedBodyOverTheLimitIsRefused) {
    std::string chunk(1024 * 1024, 'y');
    std::string raw = "POST /api/instances HTTP/1.1\r\nHost: x\r\nx-signed: yes\r\nTransfer-Encoding: chunked\r\n\r\n";
    // 100000 is hexadecimal, 1,048,576 bytes, and must match the size of chunk. No Content-Length
    // announces the 3 MiB total, so the limit can only be noticed while the chunks are read.
    for (int i = 0; i < 3; ++i) raw += "100000\r\n" + chunk + "\r\n";
    raw += "0\r\n\r\n";
    EXPECT_NE(test::raw_exchange(server->port(), raw).find("413"), std::string::npos);
}

// A route that takes JSON refuses a body declared as something else before it runs; a route that
// says it takes any bytes gets them.
TEST_F(RouterTest, EachRouteSaysWhichBodyItTakes) {
    auto with_type = [&](const std::string& target, const std::string& type) {
        return test::request(server->port(), bhttp::post, target, "plain words", {{"x-signed", "yes"}, {"content-type", type}});
    };
    EXPECT_EQ(with_type("/api/instances", "text/plain").status, 415u);
    // "plain words" isn't valid JSON, yet it passes: the declared type decides, and echo only
    // measures the body.
    EXPECT_EQ(with_type("/api/instances", "application/json").status, 200u);
    auto attachment = with_type("/api/attachment", "text/plain");
    EXPECT_EQ(attachment.status, 200u);
    EXPECT_EQ(Json::parse(attachment.body)["bytes"], 11);
}

TEST_F(RouterTest, HeadAnswersLikeGetWithoutBody) {
    auto get = signed_request(bhttp::get, "/api/health");
    auto head = signed_request(bhttp::head, "/api/health");
    EXPECT_EQ(head.status, 200u);
    EXPECT_TRUE(head.body.empty());
    // HEAD must announce the length GET would send, although its own body is empty.
    EXPECT_EQ(head.headers[boost::beast::http::field::content_length], std::to_string(get.body.size()));
    EXPECT_EQ(head.headers[boost::beast::http::field::content_type], "application/json");
}

TEST_F(RouterTest, Http2PrefaceIsRefused) {
    std::string answer = test::raw_exchange(server->port(), "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n");
    // rfind from position 0 can only match at the start, so this checks the status line and not
    // text further on.
    EXPECT_EQ(answer.rfind("HTTP/1.1 400", 0), 0u) << answer;
}

TEST_F(RouterTest, KeepAliveServesSeveralRequestsOnOneConnection) {
    std::string one = "GET /api/health HTTP/1.1\r\nHost: x\r\nx-signed: yes\r\n\r\n";
    // Only the last request asks to close; the first two rely on HTTP/1.1 keeping the connection
    // open by default.
    std::string answer = test::raw_exchange(server->port(), one + one + "GET /api/health HTTP/1.1\r\nHost: x\r\nx-signed: yes\r\nConnection: close\r\n\r\n");
    std::size_t count = 0;
    // Stepping one past each hit keeps find from returning the same status line forever.
    for (std::size_t pos = 0; (pos = answer.find("HTTP/1.1 200", pos)) != std::string::npos; ++pos) ++count;
    EXPECT_EQ(count, 3u);
}

TEST_F(RouterTest, GarbageGetsBadRequest) {
    // Control characters can't be part of a method name, so parsing fails before the gate is
    // asked: 400, not 401, though nothing is signed.
    std::string answer = test::raw_exchange(server->port(), "\x01\x02 nonsense\r\n\r\n");
    EXPECT_EQ(answer.rfind("HTTP/1.1 400", 0), 0u) << answer;
}

}  // namespace
}  // namespace vorn
