// The WebSocket connection task against scripted servers on loopback.
#include <gtest/gtest.h>

#include <boost/asio.hpp>

#include <future>

#include "runtime/streams/ws_client_task.hpp"
#include "tests/runtime/ws/scripted_peer.hpp"

namespace vorn {
namespace {

using namespace vorn::test;
namespace http = beast::http;

// Plays the WebSocket client task against scripted servers and compares what it posts with an
// exact transcript. Each server script runs on its peer's own thread, while the task runs on an
// io_context that advances only when the test drives it, so the event list is filled on the test
// thread and needs no lock. A test pushes commands into the task's channel, runs until a condition
// on the events holds, and then checks the events or their text form. Some scripts write raw bytes
// below Beast to produce frames that its own stream would not send.
std::string text_of(const WsBytes& b) { return std::string(b.begin(), b.end()); }
WsBytes bytes_of(std::string_view s) { return WsBytes(s.begin(), s.end()); }

// Runs one task on a private io_context and records what it posts.
class TaskRun {
public:
    // The callback captures this, so the object must stay where it was built for as long as the
    // task can post.
    explicit TaskRun(WsTaskInput input) : commands(std::make_shared<WsCommandChannel>()) {
        handle = spawn_ws_client_task(io.get_executor(), std::move(input), commands,
                                      [this](WsEvent e) { events.push_back(std::move(e)); });
    }
    // Runs until `done` holds, or fails the test after a minute (64 MiB through a loaded machine
    // can take many seconds).
    template <class Pred>
    void run_until(Pred done) {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (!done() && std::chrono::steady_clock::now() < deadline) {
            // Short slices let the condition be checked often while the server works on its own
            // thread.
            io.run_for(std::chrono::milliseconds(5));
            // An io_context that runs out of work stops, and further run calls would return at
            // once until it is restarted.
            if (io.stopped()) io.restart();
        }
        // The condition is asked once more, so one met in the last slice still passes. A failure
        // returns from this function only; the calling test goes on to its own checks.
        ASSERT_TRUE(done()) << "timed out; events so far: " << describe();
    }
    void run_until_closed() {
        // The close event has to be the last one, so an event posted after it in the same slice
        // would keep this waiting until the timeout.
        run_until([&] { return !events.empty() && std::holds_alternative<WsCloseEvent>(events.back()); });
    }
    // Turns the events into one line in the order they came, for example "open() sent(1)
    // message(hello) ". A failed send adds its error after the number. Each entry ends with a
    // space, which is why complete expected transcripts end with one too.
    std::string describe() const {
        std::string out;
        for (const auto& e : events) {
            if (auto* o = std::get_if<WsOpenEvent>(&e)) out += "open(" + o->protocol + ") ";
            if (auto* m = std::get_if<WsMessageEvent>(&e)) out += "message(" + text_of(m->bytes) + (m->binary ? ",bin) " : ") ");
            if (auto* s = std::get_if<WsSentEvent>(&e)) out += "sent(" + std::to_string(s->seq) + (s->error ? "," + *s->error : "") + ") ";
            if (auto* r = std::get_if<WsErrorEvent>(&e)) out += "error(" + r->message + ") ";
            if (auto* c = std::get_if<WsCloseEvent>(&e)) out += "close(" + std::to_string(c->code) + "," + c->reason + ") ";
        }
        return out;
    }

    // Declared first so that it is destroyed last: handlers still queued in it are then dropped
    // without being run, after the event list is gone.
    asio::io_context io;
    std::shared_ptr<WsCommandChannel> commands;
    std::vector<WsEvent> events;
    std::shared_ptr<HostObject> handle;
};

WsTaskInput input_for(const std::string& url, std::vector<std::string> protocols = {}, WsHeaderList headers = {}) {
    return WsTaskInput{url, std::move(protocols), std::move(headers), true};
}

std::string url_for(const ScriptedPeer& peer, const std::string& path = "/") {
    return "ws://127.0.0.1:" + std::to_string(peer.port()) + path;
}

// Accepts the upgrade, choosing `protocol` when not empty, and hands the socket to `then`.
ScriptedPeer::Script accept_then(std::function<void(websocket::stream<tcp::socket&>&)> then, std::string protocol = {}) {
    // Both values are copied into the script, because it runs on the peer's thread after this
    // function has returned.
    return [then, protocol](tcp::socket& socket) {
        websocket::stream<tcp::socket&> ws(socket);
        ws.set_option(websocket::stream_base::decorator([protocol](websocket::response_type& res) {
            if (!protocol.empty()) res.set(http::field::sec_websocket_protocol, protocol);
        }));
        // A failed handshake throws here, which ends the script; ScriptedPeer catches the
        // exception.
        ws.accept();
        then(ws);
    };
}

TEST(WsClientTask, ExchangesTextAndBinaryAndSeesTheServersCloseCode) {
    ScriptedPeer peer(accept_then([](auto& ws) {
        beast::flat_buffer buffer;
        for (int i = 0; i < 2; ++i) {  // echo two messages with their kind
            buffer.clear();
            ws.read(buffer);
            // Beast writes text unless told otherwise, so the kind has to be set between the read
            // and the write, or the binary message would come back as text.
            ws.binary(!ws.got_text());
            ws.write(buffer.data());
        }
        // The code 4000 lies in the range left to applications and has no name in Beast's enum,
        // hence the cast.
        ws.close(websocket::close_reason(static_cast<websocket::close_code>(4000), "bye now"));
        drain(ws);
    }));
    TaskRun run(input_for(url_for(peer)));
    run.run_until([&] { return !run.events.empty(); });
    ASSERT_TRUE(std::holds_alternative<WsOpenEvent>(run.events[0])) << run.describe();
    run.commands->push(WsSendCommand{1, bytes_of("hello"), false});
    // The three events are open, sent and the echo. Waiting for the echo before the second send
    // fixes the order of the transcript; otherwise sent(2) could come before message(hello).
    run.run_until([&] { return run.events.size() == 3; });
    run.commands->push(WsSendCommand{2, WsBytes{0xff, 0x00}, false});  // not UTF-8: goes out binary
    run.run_until_closed();
    EXPECT_EQ(run.describe(), "open() sent(1) message(hello) sent(2) message(" + text_of({0xff, 0x00}) +
                                  ",bin) close(4000,bye now) ");
}

TEST(WsClientTask, CloseEndsAsTheServerSays) {
    struct Case {
        const char* name;
        ScriptedPeer::Script script;
        std::string expected;
    };
    std::vector<Case> cases;
    cases.push_back({"empty close frame gives 1005",
                     accept_then([](auto& ws) {
                         // A reason without a code sends a close frame with no payload. The code
                         // 1005 is reserved for reporting just that and does not travel in a
                         // frame.
                         ws.close(websocket::close_reason{});
                         drain(ws);
                     }),
                     "open() close(1005,) "});
    cases.push_back({"cut connection gives 1006 without error",
                     accept_then([](auto& ws) { ws.next_layer().close(); }), "open() close(1006,) "});
    cases.push_back({"status 401",
                     [](tcp::socket& s) {
                         beast::flat_buffer b;
                         http::request<http::string_body> req;
                         // The request is read to its end before the answer, because closing a TCP
                         // socket with unread data can reset the connection and lose the response.
                         http::read(s, b, req);
                         asio::write(s, asio::buffer(std::string("HTTP/1.1 401 Unauthorized\r\nContent-Length: 0\r\n\r\n")));
                     },
                     "error(Unexpected server response: 401) close(1006,) "});
    cases.push_back({"message over the limit",
                     accept_then([](auto& ws) {
                         // A binary frame header announcing 64 MiB + 1 bytes; the client refuses it at once.
                         std::uint64_t len = kWsMessageLimit + 1;
                         // The byte 0x82 marks a final binary frame, and 0x7f says that an 8-byte
                         // length follows, high byte first. For 67108865, which is 0x04000001, the
                         // loop appends 00 00 00 00 04 00 00 01.
                         std::string frame{"\x82\x7f"};
                         for (int i = 7; i >= 0; --i) frame.push_back(static_cast<char>((len >> (8 * i)) & 0xff));
                         // Only three payload bytes follow, so the refusal must come from the
                         // announced length. The expected text names 16777216 because a single
                         // frame meets the frame limit before the larger message limit.
                         frame += "abc";
                         asio::write(ws.next_layer(), asio::buffer(frame));
                         drain(ws);
                     }),
                     "open() error(Space limit exceeded: Message too long: 67108865 > 16777216) close(1006,) "});
    cases.push_back({"masked frame from the server",
                     accept_then([](auto& ws) {
                         // The second byte, 0x81, sets the mask bit with a length of 1. The mask
                         // 01 02 03 04 turns the payload 0x60 into 0x61, the letter a, so the mask
                         // is the only thing wrong with the frame. The explicit size takes exactly
                         // these seven bytes.
                         asio::write(ws.next_layer(), asio::buffer(std::string("\x81\x81\x01\x02\x03\x04\x60", 7)));
                         drain(ws);
                     }),
                     "open() error(WebSocket protocol error: "});
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedPeer peer(c.script);
        // The run is declared after the peer and so destroyed first. The peer's destructor joins
        // its thread, and a script that is still draining ends only when the client's side is
        // gone.
        TaskRun run(input_for(url_for(peer)));
        run.run_until_closed();
        // Only the start is compared, because the masked-frame case gives just the beginning of
        // its error text. The other cases list the transcript up to the close event.
        EXPECT_EQ(run.describe().substr(0, c.expected.size()), c.expected);
    }
}

// A raw frame header from the server: unmasked, with the 8-byte length form.
std::string frame_header(std::uint8_t first_byte, std::uint64_t length) {
    std::string header{static_cast<char>(first_byte), '\x7f'};
    // For a length of 16777217, which is 0x01000001, the loop appends 00 00 00 00 01 00 00 01.
    for (int i = 7; i >= 0; --i) header.push_back(static_cast<char>((length >> (8 * i)) & 0xff));
    return header;
}

// A frame may hold up to 16 MiB and a message up to 64 MiB; what goes over is refused with the
// sizes, at the header that breaks the limit.
TEST(WsClientTask, IncomingFrameAndMessageLimits) {
    // The payload is built once and the scripts refer to it, so it must outlive the peers that run
    // them.
    const std::string payload(kWsFrameLimit, 'x');
    struct Case {
        std::string name;
        std::function<void(websocket::stream<tcp::socket&>&)> script;
        std::string expected_error;  // empty: one message of `expected_size` bytes arrives
        std::size_t expected_size = 0;
    };
    std::vector<Case> cases;
    cases.push_back({"a frame of exactly 16 MiB",
                     [&](auto& ws) {
                         asio::write(ws.next_layer(), asio::buffer(frame_header(0x82, kWsFrameLimit) + payload));
                         ws.close(websocket::close_code::normal);
                         drain(ws);
                     },
                     "", kWsFrameLimit});
    cases.push_back({"a frame one byte over 16 MiB",
                     [&](auto& ws) {
                         // The client gets three bytes of the announced 16777217, so an
                         // implementation that waited for the full payload before checking would
                         // hang here.
                         asio::write(ws.next_layer(), asio::buffer(frame_header(0x82, kWsFrameLimit + 1) + "abc"));
                         drain(ws);
                     },
                     "Space limit exceeded: Message too long: 16777217 > 16777216"});
    cases.push_back({"four full frames and one byte more in one message",
                     [&](auto& ws) {
                         // A first byte of 0x02 starts a binary message without ending it, 0x00
                         // continues it, and 0x80 is the final continuation. The four full frames
                         // add up to 4 * 16777216 = 67108864, exactly the limit, so only the
                         // single byte of the fifth frame breaks it.
                         asio::write(ws.next_layer(), asio::buffer(frame_header(0x02, kWsFrameLimit) + payload));
                         for (int i = 0; i < 3; ++i)
                             asio::write(ws.next_layer(), asio::buffer(frame_header(0x00, kWsFrameLimit) + payload));
                         asio::write(ws.next_layer(), asio::buffer(frame_header(0x80, 1) + "y"));
                         drain(ws);
                     },
                     "Space limit exceeded: Message too long: 67108865 > 67108864"});
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedPeer peer(accept_then(c.script));
        TaskRun run(input_for(url_for(peer)));
        run.run_until_closed();
        std::vector<std::string> errors;
        std::vector<std::size_t> sizes;
        for (auto& e : run.events) {
            if (auto* r = std::get_if<WsErrorEvent>(&e)) errors.push_back(r->message);
            if (auto* m = std::get_if<WsMessageEvent>(&e)) sizes.push_back(m->bytes.size());
        }
        if (c.expected_error.empty()) {
            // The streamed text is evaluated only when the check fails, so front is not called on
            // an empty vector.
            EXPECT_TRUE(errors.empty()) << errors.front();
            EXPECT_EQ(sizes, std::vector<std::size_t>{c.expected_size});
        } else {
            // Comparing whole vectors also shows that the error was posted once, and the size
            // check that no part of the message was delivered.
            EXPECT_EQ(errors, std::vector<std::string>{c.expected_error});
            EXPECT_TRUE(sizes.empty());
        }
    }
}

TEST(WsClientTask, SubprotocolChecks) {
    struct Case {
        std::vector<std::string> offered;
        std::string server_picks;
        std::string expected;
    };
    // Offering protocols makes an answer mandatory, and the answer must be one of those offered.
    // With nothing offered, a pick by the server is an error as well. Each refusal ends in 1006
    // without an open event.
    std::vector<Case> cases{
        {{"a", "b"}, "", "error(WebSocket protocol error: SubProtocol error: Server sent no subprotocol) close(1006,) "},
        {{"a", "b"}, "c", "error(WebSocket protocol error: SubProtocol error: Server sent an invalid subprotocol) close(1006,) "},
        {{}, "c", "error(WebSocket protocol error: SubProtocol error: Server sent a subprotocol but none was requested) close(1006,) "},
        {{"a", "b"}, "b", "open(b) close(1000,) "},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.server_picks);
        ScriptedPeer peer([&](tcp::socket& s) {
            beast::flat_buffer b;
            http::request<http::string_body> req;
            http::read(s, b, req);
            websocket::stream<tcp::socket&> ws(s);
            ws.set_option(websocket::stream_base::decorator([picks = c.server_picks](websocket::response_type& res) {
                if (!picks.empty()) res.set(http::field::sec_websocket_protocol, picks);
            }));
            // The request has already been taken off the socket, so it is passed in; a plain
            // accept would wait for another one.
            ws.accept(req);
            // A client that refused the subprotocol may already have hung up, in which case this
            // throws and ScriptedPeer ends the script.
            ws.close(websocket::close_code::normal);
            drain(ws);
        });
        TaskRun run(input_for(url_for(peer), c.offered));
        run.run_until_closed();
        EXPECT_EQ(run.describe(), c.expected);
    }
}

TEST(WsClientTask, DriverHeadersReachTheHandshake) {
    http::request<http::string_body> seen;
    ScriptedPeer peer([&](tcp::socket& s) {
        beast::flat_buffer b;
        http::request<http::string_body> req;
        http::read(s, b, req);
        // The copy is made before the upgrade is answered, so it is complete before the client can
        // see the connection open or close.
        seen = req;
        websocket::stream<tcp::socket&> ws(s);
        ws.accept(req);
        ws.close(websocket::close_code::normal);
        drain(ws);
    });
    // X-Broken must be dropped whole, or the line break in its value would add a header line of
    // its own. A space is not allowed in a header name, so Bad Name would make the request
    // malformed. Of the two Origin entries the later one wins.
    WsHeaderList headers{{"X-Token", "abc"}, {"X-Broken", "a\r\nInjected: 1"}, {"Origin", "http://one"},
                         {"Origin", "http://two"}, {"Bad Name", "x"}};
    TaskRun run(input_for(url_for(peer, "/live?x=1"), {"p1", "p2"}, headers));
    run.run_until_closed();
    EXPECT_EQ(seen.target(), "/live?x=1");
    EXPECT_EQ(seen["X-Token"], "abc");
    EXPECT_EQ(seen.count("X-Broken"), 0u);
    EXPECT_EQ(seen.count("Injected"), 0u);
    EXPECT_EQ(seen.count("Origin"), 1u);
    EXPECT_EQ(seen["Origin"], "http://two");
    EXPECT_EQ(seen[http::field::sec_websocket_protocol], "p1, p2");
    EXPECT_EQ(seen[http::field::host], "127.0.0.1:" + std::to_string(peer.port()));
}

TEST(WsClientTask, ConnectsToAnIpv6Literal) {
    ScriptedPeer peer(accept_then([](auto& ws) {
                          ws.close(websocket::close_code::normal);
                          drain(ws);
                      }),
                      "::1");
    // The brackets separate the colons of the address from the one before the port.
    TaskRun run(input_for("ws://[::1]:" + std::to_string(peer.port()) + "/"));
    run.run_until_closed();
    EXPECT_EQ(run.describe(), "open() close(1000,) ");
}

TEST(WsClientTask, ConnectFailuresAndBadUrls) {
    // A port that was just free: nobody listens there.
    unsigned short closed_port;
    {
        // Binding to port 0 makes the system pick a free port, and the end of this block closes
        // the acceptor, so a connection attempt is refused.
        asio::io_context io;
        tcp::acceptor a(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
        closed_port = a.local_endpoint().port();
    }
    struct Case {
        std::string url;
        std::string expected;
    };
    // A URL that cannot be used is reported like a failed connection, with an error event and then
    // a close event, and not by an exception from the constructor.
    std::vector<Case> cases{
        {"ws://127.0.0.1:" + std::to_string(closed_port) + "/",
         "error(connect ECONNREFUSED 127.0.0.1:" + std::to_string(closed_port) + ") close(1006,) "},
        {"ws:///nohost", "error(Invalid URL: ws:///nohost) close(1006,) "},
        {"not a url", "error(Invalid URL: not a url) close(1006,) "},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.url);
        TaskRun run(input_for(c.url));
        run.run_until_closed();
        EXPECT_EQ(run.describe(), c.expected);
    }
}

TEST(WsClientTask, ClientCloseGetsTheServersAnsweringCode) {
    websocket::close_reason received;
    ScriptedPeer peer(accept_then([&](auto& ws) {
        beast::flat_buffer buffer;
        beast::error_code ec;
        ws.read(buffer, ec);  // the client's close frame; Beast answers with the same code
        received = ws.reason();
    }));
    TaskRun run(input_for(url_for(peer)));
    run.run_until([&] { return !run.events.empty(); });
    run.commands->push(WsCloseCommand{4001, "done"});
    run.run_until_closed();
    EXPECT_EQ(run.describe(), "open() close(4001,) ");  // Beast answers with the code alone
    // Joining the peer's thread makes the reason it recorded complete and visible here. Seeing the
    // close event alone would not guarantee that.
    peer.wait();
    EXPECT_EQ(received.code, 4001);
    EXPECT_EQ(std::string(received.reason.c_str()), "done");
}

TEST(WsClientTask, CloseWithoutCodeSendsAnEmptyFrame) {
    websocket::close_reason received;
    ScriptedPeer peer(accept_then([&](auto& ws) {
        beast::flat_buffer buffer;
        beast::error_code ec;
        ws.read(buffer, ec);
        received = ws.reason();
    }));
    TaskRun run(input_for(url_for(peer)));
    run.run_until([&] { return !run.events.empty(); });
    // In a close frame the reason comes after the two-byte code, so without a code there is no
    // place for it and the text is dropped.
    run.commands->push(WsCloseCommand{std::nullopt, "ignored"});
    run.run_until_closed();
    peer.wait();
    EXPECT_EQ(received.code, websocket::close_code::none);
    EXPECT_EQ(run.describe(), "open() close(1000,) ");  // Beast answers an empty close with 1000
}

TEST(WsClientTask, AbortPostsNothingMore) {
    std::promise<void> aborted;
    // The script is stored in a std::function, which needs a copyable callable. A std::future
    // cannot be copied, but a shared_future can.
    ScriptedPeer peer(accept_then([done = aborted.get_future().share()](auto& ws) {
        done.wait();
        beast::error_code ec;
        // The client may already be gone, so the error is taken as a value; a throw would skip the
        // drain.
        ws.write(asio::buffer(std::string("late")), ec);
        drain(ws);
    }));
    TaskRun run(input_for(url_for(peer)));
    run.run_until([&] { return !run.events.empty(); });
    // The server is released only after the abort, so its message cannot arrive while the task is
    // still meant to post.
    run.handle->abort();
    aborted.set_value();
    // Once the loop has nothing left to run, the task can't post anything again.
    run.io.restart();
    // This returns early once no work is left, which also leaves the context stopped. If something
    // is still pending after ten seconds, the context is not stopped and the next check fails.
    run.io.run_for(std::chrono::seconds(10));
    EXPECT_TRUE(run.io.stopped()) << "the task still waits on something";
    EXPECT_EQ(run.describe(), "open() ");
}

}  // namespace
}  // namespace vorn
