// The "/ws" socket over a real loopback server: snapshot, live messages, comm requests, bad input.
#include "server/live/live_socket.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <atomic>
#include <thread>

#include "server/main/app_state.hpp"
#include "tests/support/loopback_server.hpp"

namespace vorn {
namespace {

class LiveSocketTest : public ::testing::Test {
protected:
    LiveSocketTest() {
        runtime.start();
        LiveHub live = live_hub_new();
        auto events = std::make_shared<AutomationEventQueue>();
        auto instances = std::make_shared<Instances>(Instances::Setup{"unused-config.json", DiskFolder{"unused"}, live, events},
                                                     runtime.blocking_pool());
        state = std::shared_ptr<AppState>(new AppState{runtime, std::chrono::steady_clock::now(), live, instances, nullptr,
                                                       events, nullptr, comm_state_load(nullptr)});
        for (auto [id, states] : {std::pair{"hall", Json{{"power", true}}}, std::pair{"tv", Json::object()}}) {
            InstanceRecord r;
            r.saved.id = id;
            r.saved.driver = "test";
            r.last_states = states;
            state->instances->adopt(std::move(r));
        }
        auto router = std::make_shared<http::Router>();
        router->add_protected(http::Route{http::Verb::get, "/ws", nullptr, live_ws_handler(state), 0});
        router->set_fallback([](http::RequestContext&) -> asio::awaitable<http::Response> {
            co_return http::Response{http::Status::not_found, 11};
        });
        server = std::make_unique<test::LoopbackServer>(runtime, router);
    }
    ~LiveSocketTest() override {
        server.reset();
        runtime.stop();
    }

    AsyncRuntime runtime{2, 2};
    std::shared_ptr<AppState> state;
    std::unique_ptr<test::LoopbackServer> server;
};

TEST_F(LiveSocketTest, SnapshotFirstThenLiveMessages) {
    test::WsClient ws(server->port());
    EXPECT_EQ(ws.read(), R"({"type":"instance","instanceId":"hall","state":{"power":true}})");
    EXPECT_EQ(ws.read(), R"({"type":"instance","instanceId":"tv","state":{}})");
    state->live.publish(Json{{"type", "instanceStarted"}, {"instanceId", "tv"}});
    EXPECT_EQ(ws.read(), R"({"type":"instanceStarted","instanceId":"tv"})");
}

TEST_F(LiveSocketTest, RequestsWithARequestIdAreAnsweredOthersIgnored) {
    test::WsClient ws(server->port());
    ws.read();
    ws.read();
    // None of these asks for an answer.
    for (std::string text : {"not json", "[1,2]", R"({"type":"x"})", R"({"requestId":null,"type":"x"})"}) ws.send(text);
    ws.stream().binary(true);
    ws.stream().write(boost::asio::buffer(std::string("\x01\x02")));
    ws.send(R"({"requestId":7,"type":"x"})");
    EXPECT_EQ(ws.read(), R"({"ok":false,"error":"Unknown request type: x","type":"result","requestId":7})");
    ws.send(R"({"requestId":{"a":1}})");
    EXPECT_EQ(ws.read(), R"({"ok":false,"error":"Unknown request type: ","type":"result","requestId":{"a":1}})");
    ws.send(R"({"requestId":0,"type":"result"})");
    EXPECT_EQ(Json::parse(ws.read())["requestId"], 0);
}

// The review's texts: a "requestId" 200,000 arrays deep (the copy into the reply overflowed the
// stack) and an object too wide to build. Both count as null: no answer, and the socket lives on.
TEST_F(LiveSocketTest, DeepAndWideRequestsAreIgnored) {
    test::WsClient ws(server->port());
    ws.read();
    ws.read();
    ws.send(R"({"requestId":)" + std::string(200'000, '[') + std::string(200'000, ']') + "}");
    std::string wide = R"({"requestId":1)";
    for (int i = 0; i < 20'000; ++i) wide += ",\"k" + std::to_string(i) + "\":0";
    ws.send(wide + "}");
    ws.send(R"({"requestId":"after","type":"x"})");
    EXPECT_EQ(ws.read(), R"({"ok":false,"error":"Unknown request type: x","type":"result","requestId":"after"})");
    test::WsClient other(server->port());
    EXPECT_EQ(other.read(), R"({"type":"instance","instanceId":"hall","state":{"power":true}})");
}

// A call's SDP offer is tens of KB; a text of 1 MiB is still read, one byte more closes the socket
// as too big before the server holds it (it used to read up to 16 MB per message).
TEST_F(LiveSocketTest, ATextOverOneMebibyteClosesTheSocketAsTooBig) {
    test::WsClient ws(server->port());
    ws.read();
    ws.read();
    const std::string head = R"({"requestId":1,"type":"x","pad":")";
    const std::string tail = "\"}";
    ws.send(head + std::string(1024 * 1024 - head.size() - tail.size(), 'p') + tail);
    EXPECT_EQ(Json::parse(ws.read())["requestId"], 1);
    ws.send(head + std::string(1024 * 1024 + 1 - head.size() - tail.size(), 'p') + tail);
    boost::system::error_code ec;
    boost::beast::flat_buffer buffer;
    ws.stream().read(buffer, ec);
    EXPECT_EQ(ec, boost::beast::websocket::error::closed);
    EXPECT_EQ(ws.stream().reason().code, boost::beast::websocket::close_code::too_big);
}

TEST_F(LiveSocketTest, AFloodingClientDoesNotDisturbAnother) {
    test::WsClient noisy(server->port());
    test::WsClient quiet(server->port());
    quiet.read();
    quiet.read();
    for (int i = 0; i < 2000; ++i) noisy.send(R"({"requestId":1,"type":"x"})");
    state->live.publish(Json{{"type", "macrosChanged"}});
    EXPECT_EQ(quiet.read(), R"({"type":"macrosChanged"})");
}

// The review's client: it sends requests and never reads. Its replies used to pile up without bound
// (30,000 requests took the server from 208 MB to 615 MB); now the socket stops reading while a few
// wait, and other clients are served meanwhile.
TEST_F(LiveSocketTest, AClientThatNeverReadsHoldsAFewRepliesAtMost) {
    test::WsClient noisy(server->port());
    std::atomic<int> sent{0};
    // Each reply repeats the request's 16 KB "type": the kernel's buffers hold a few hundred at most.
    const std::string request = R"({"requestId":1,"type":")" + std::string(16 * 1024, 'x') + "\"}";
    std::thread sender([&] {
        try {
            for (int i = 0; i < 4000; ++i) {
                noisy.send(request);
                ++sent;
            }
        } catch (const std::exception&) {
            // the socket was shut down below while a send waited
        }
    });
    // Wait until the sending stalls (the server reads no more) or all is sent.
    for (int last = -1; sent != 4000 && sent != last;) {
        last = sent;
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
    }
    std::size_t waiting = live_replies_waiting();
    EXPECT_LT(sent.load(), 4000);
    EXPECT_LE(waiting, 16u);

    test::WsClient quiet(server->port());
    quiet.read();
    quiet.read();
    quiet.send(R"({"requestId":2,"type":"q"})");
    EXPECT_EQ(quiet.read(), R"({"ok":false,"error":"Unknown request type: q","type":"result","requestId":2})");

    ::shutdown(noisy.stream().next_layer().socket().native_handle(), SHUT_RDWR);
    sender.join();
}

TEST_F(LiveSocketTest, AReaderThatLagsSkipsOldMessagesAndStaysOpen) {
    test::WsClient ws(server->port());
    ws.read();
    ws.read();
    // Stop the writer from draining by publishing faster than a socket can take, then read on.
    for (int i = 0; i < 5000; ++i) state->live.publish(Json{{"type", "n"}, {"i", i}});
    int last = -1, count = 0;
    while (last != 4999) {
        int i = Json::parse(ws.read())["i"].get<int>();
        EXPECT_GT(i, last);
        last = i;
        ++count;
    }
    EXPECT_LE(count, 5000);
    state->live.publish(Json{{"type", "after"}});
    EXPECT_EQ(ws.read(), R"({"type":"after"})");
}

// A ping is answered with its pong ahead of what follows it, and a text sent in pieces is one request.
TEST_F(LiveSocketTest, PingsAreAnsweredAndPiecesMakeOneText) {
    namespace websocket = boost::beast::websocket;
    test::WsClient ws(server->port());
    ws.read();
    ws.read();
    std::vector<std::string> pongs;
    ws.stream().control_callback([&](websocket::frame_type kind, boost::beast::string_view payload) {
        if (kind == websocket::frame_type::pong) pongs.emplace_back(payload);
    });
    ws.stream().ping("are you there");
    ws.stream().text(true);
    ws.stream().write_some(false, boost::asio::buffer(std::string(R"({"requestId":5,)")));
    ws.stream().write_some(true, boost::asio::buffer(std::string(R"("type":"x"})")));
    EXPECT_EQ(ws.read(), R"({"ok":false,"error":"Unknown request type: x","type":"result","requestId":5})");
    EXPECT_EQ(pongs, std::vector<std::string>{"are you there"});
}

}  // namespace
}  // namespace vorn
