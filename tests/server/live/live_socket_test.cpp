// The "/ws" socket over a real loopback server: snapshot, live messages, comm requests, bad input.
#include "server/live/live_socket.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <atomic>
#include <thread>

#include "server/main/app_state.hpp"
#include "server/main/large_buffers.hpp"
#include "tests/support/loopback_server.hpp"
#include "tests/support/raw_ws_frames.hpp"
#include "tests/support/resident_memory.hpp"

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
        server = serve({});
    }
    std::unique_ptr<test::LoopbackServer> serve(LiveSocketLimits limits) {
        auto router = std::make_shared<http::Router>();
        router->add_protected(http::Route{http::Verb::get, "/ws", nullptr, live_ws_handler(state, limits), 0});
        router->set_fallback([](http::RequestContext&) -> asio::awaitable<http::Response> {
            co_return http::Response{http::Status::not_found, 11};
        });
        return std::make_unique<test::LoopbackServer>(runtime, router);
    }
    ~LiveSocketTest() override {
        server.reset();
        runtime.stop();
    }

    AsyncRuntime runtime{2, 2};
    std::shared_ptr<AppState> state;
    std::unique_ptr<test::LoopbackServer> server;
};

// Writes raw bytes on a client's socket, as one write.
void write_raw(test::WsClient& ws, const std::string& bytes) {
    boost::asio::write(ws.stream().next_layer().socket(), boost::asio::buffer(bytes));
}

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

// A "requestId" 200,000 arrays deep (the copy into the reply overflowed the stack) and an object too
// wide to build both count as null: no answer, and the socket lives on.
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

// A client that sends requests and never reads: its replies used to pile up without bound (30,000
// requests took the server from 208 MB to 615 MB); now the socket stops reading while a few wait,
// and other clients are served meanwhile.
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

// A page that pings and never reads is owed only the answer to its latest ping: the server holds one
// pong, not one per ping (each used to wait in a queue of its own: 100 MB of pings grew the server by
// 126 MB). What reaches the page is what the kernel's buffers held when the server's write stalled,
// and the pong of the last ping.
TEST_F(LiveSocketTest, APageThatPingsAndNeverReadsIsOwedOnlyTheLatestPong) {
    namespace websocket = boost::beast::websocket;
    test::WsClient ws(server->port());
    ws.read();
    ws.read();
    ws.stream().next_layer().socket().set_option(boost::asio::socket_base::receive_buffer_size(64 * 1024));
    constexpr int PINGS = 200'000;  // 25 MB of pings; the buffers on the way hold about 4 MB
    test::write_numbered_pings(ws.stream().next_layer().socket(), PINGS);
    std::vector<std::string> pongs;
    ws.stream().control_callback([&](websocket::frame_type kind, boost::beast::string_view payload) {
        if (kind == websocket::frame_type::pong) pongs.emplace_back(payload.substr(0, 6));
    });
    ws.send(R"({"requestId":9,"type":"x"})");
    EXPECT_EQ(Json::parse(ws.read(std::chrono::seconds(30)))["requestId"], 9);
    EXPECT_LT(pongs.size(), static_cast<std::size_t>(PINGS / 2));
    ASSERT_FALSE(pongs.empty());
    EXPECT_EQ(pongs.back(), "199999");
}

// What a page sends just before its close is still answered: replies already waiting go out ahead of
// the close, and nothing follows it (when a request and the close came in one segment, the close used
// to go out alone).
TEST_F(LiveSocketTest, RepliesWaitingWhenThePageClosesGoOutBeforeTheClose) {
    auto request = [](int id) { return test::masked_frame(0x81, R"({"type":"x","requestId":)" + std::to_string(id) + "}"); };
    auto reply = [](int id) {
        return std::pair{1, R"({"ok":false,"error":"Unknown request type: x","type":"result","requestId":)" + std::to_string(id) + "}"};
    };
    const std::string close = test::masked_frame(0x88, std::string("\x03\xe8", 2));
    const std::pair<int, std::string> close_back{8, std::string("\x03\xe8", 2)};
    struct Case {
        const char* what;
        std::string bytes;
        std::vector<std::pair<int, std::string>> frames;  // after the snapshot
    };
    const Case cases[] = {
        {"a request and the close", request(7) + close, {reply(7), close_back}},
        {"three requests and the close", request(1) + request(2) + request(3) + close, {reply(1), reply(2), reply(3), close_back}},
        {"a ping, a request and the close", test::masked_frame(0x89, "hi") + request(4) + close, {{10, "hi"}, reply(4), close_back}},
        {"the close alone", close, {close_back}},
        {"a request, the close and a request after it", request(5) + close + request(6), {reply(5), close_back}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        test::WsClient ws(server->port());
        ws.read();
        ws.read();
        write_raw(ws, c.bytes);
        EXPECT_EQ(test::server_frames(test::read_to_end(ws.stream().next_layer().socket())), c.frames);
    }
}

// A socket that carried long texts gives their room back once they are answered: 40 sockets that
// each sent three texts of 1 MiB used to hold 2 MiB each for as long as they stayed open.
TEST_F(LiveSocketTest, ASocketGivesBackTheRoomOfItsLongTexts) {
    map_large_buffers_apart();  // as the program does at start
    const std::string head = R"({"requestId":1,"type":"x","pad":")";
    const std::string text = head + std::string(1024 * 1024 - head.size() - 2, 'p') + "\"}";
    std::vector<std::unique_ptr<test::WsClient>> pages;
    for (int i = 0; i < 40; ++i) {
        pages.push_back(std::make_unique<test::WsClient>(server->port()));
        pages.back()->read();
        pages.back()->read();
    }
    const std::size_t before = test::resident_bytes();
    for (auto& page : pages) {
        for (int i = 0; i < 3; ++i) {
            page->send(text);
            EXPECT_EQ(Json::parse(page->read())["requestId"], 1);
        }
    }
    const std::size_t after = test::resident_bytes();
    EXPECT_LT(after, before + 16 * 1024 * 1024) << "grew by " << (after - before) / 1024 << " KiB";
}

// Sockets are capped in all and per session; a place is free again once its socket is gone.
TEST_F(LiveSocketTest, SocketsBeyondTheLimitsAreRefusedWith503) {
    namespace websocket = boost::beast::websocket;
    auto capped = serve(LiveSocketLimits{3, 2});
    using Stream = websocket::stream<boost::beast::tcp_stream>;
    boost::asio::io_context io;
    // The status of an upgrade for `session`; an open socket is kept in `open`.
    std::vector<std::unique_ptr<Stream>> open;
    auto upgrade = [&](const std::string& session) {
        auto ws = std::make_unique<Stream>(io);
        ws->next_layer().connect({boost::asio::ip::make_address("127.0.0.1"), capped->port()});
        ws->set_option(websocket::stream_base::decorator([session](websocket::request_type& req) {
            req.set(boost::beast::http::field::cookie, "vorn_session=" + session);
        }));
        websocket::response_type res;
        boost::system::error_code ec;
        ws->handshake(res, "127.0.0.1", "/ws", ec);
        if (!ec) open.push_back(std::move(ws));
        return res.result_int();
    };
    struct Step {
        const char* session;
        unsigned status;
    };
    const Step steps[] = {{"a", 101}, {"a", 101}, {"a", 503}, {"b", 101}, {"b", 503}, {"c", 503}};
    for (const auto& s : steps) EXPECT_EQ(upgrade(s.session), s.status) << s.session;
    ASSERT_EQ(open.size(), 3u);

    // One of a's sockets closes: a has a place again, once the server has let that socket go.
    open.front()->next_layer().close();
    open.erase(open.begin());
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    unsigned status = 0;
    while ((status = upgrade("a")) != 101 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(status, 101u);
    EXPECT_EQ(upgrade("a"), 503u);
}

}  // namespace
}  // namespace vorn
