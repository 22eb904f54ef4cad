// The HTTP server's own rules over real sockets: its life beside the acceptor it serves.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "server/http/reply.hpp"
#include "tests/support/loopback_server.hpp"

namespace vorn {
namespace {

using tcp = boost::asio::ip::tcp;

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

}  // namespace
}  // namespace vorn
