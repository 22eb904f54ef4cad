// Secure WebSockets: the connection task over TLS to a Beast server on loopback whose certificate
// is signed by a test CA made at test time (trusted through SSL_CERT_FILE).
#include <gtest/gtest.h>

#include <boost/asio/ssl.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include <array>
#include <atomic>
#include <cstdlib>
#include <functional>
#include <thread>

#include "runtime/streams/ws_client_task.hpp"
#include "tests/fixtures/fetch/tls_peers.hpp"
#include "tests/runtime/ws/scripted_peer.hpp"

namespace vorn {
namespace {

using namespace vorn::test;
namespace ssl = asio::ssl;

// Serves the upgrade over TLS with the named certificate, echoes one text and one binary
// message, then closes with 4000.
ScriptedPeer::Script tls_echo(const std::string& cert) {
    // The certificate name is captured by value, because the returned script runs after this
    // function has ended.
    return [cert](tcp::socket& socket) {
        ssl::context context(ssl::context::tls_server);
        context.use_certificate_chain_file(TestPki::get().path(cert + ".pem"));
        context.use_private_key_file(TestPki::get().path(cert + ".key"), ssl::context::pem);
        // Both layers wrap by reference: TLS borrows the peer's socket and the WebSocket stream
        // borrows the TLS stream, so each must outlive the one built on it.
        ssl::stream<tcp::socket&> tls(socket, context);
        tls.handshake(ssl::stream_base::server);
        websocket::stream<ssl::stream<tcp::socket&>&> ws(tls);
        ws.accept();
        beast::flat_buffer buffer;
        for (int i = 0; i < 2; ++i) {
            // A read appends to the buffer. Without the clear, the second echo would carry "hi" as
            // well, 5 bytes instead of 3.
            buffer.clear();
            ws.read(buffer);
            // The write mode is set from the kind of the message just read, so text goes back as
            // text and binary as binary.
            ws.binary(!ws.got_text());
            ws.write(buffer.data());
        }
        // 4000 lies in the range left to applications and has no name in Beast's enum, hence the
        // cast.
        ws.close(websocket::close_reason(static_cast<websocket::close_code>(4000), "done"));
        drain(ws);
    };
}

// One line of text per event, in order of arrival, so a test can compare a whole session with one
// list.
struct Seen {
    std::vector<std::string> lines;
    bool closed = false;
};

// Runs one client on the calling thread until its close event or for 10 seconds at most. With
// exchange set it sends two messages once the connection is open.
Seen run_client(const std::string& url, bool verify, bool exchange) {
    asio::io_context io;
    auto commands = std::make_shared<WsCommandChannel>();
    Seen seen;
    auto handle = spawn_ws_client_task(io.get_executor(), WsTaskInput{url, {}, {}, verify}, commands, [&](WsEvent e) {
        if (std::holds_alternative<WsOpenEvent>(e)) {
            seen.lines.push_back("open");
            if (exchange) {
                // The last field marks binary: "hi" goes out as text and comes back as "text 2",
                // the three bytes come back as "binary 3".
                commands->push(WsSendCommand{1, {'h', 'i'}, false});
                commands->push(WsSendCommand{2, {0, 1, 2}, true});
            }
        } else if (auto* m = std::get_if<WsMessageEvent>(&e)) {
            seen.lines.push_back(std::string(m->binary ? "binary " : "text ") + std::to_string(m->bytes.size()));
        } else if (auto* err = std::get_if<WsErrorEvent>(&e)) {
            seen.lines.push_back("error " + err->message);
        } else if (auto* c = std::get_if<WsCloseEvent>(&e)) {
            seen.lines.push_back("close " + std::to_string(c->code) + " " + c->reason);
            // Only the close event ends the wait; an error is recorded and the loop goes on, since
            // a close is expected after it.
            seen.closed = true;
        }
    });
    // The deadline turns a client that never closes into a failed comparison instead of a hang.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!seen.closed && std::chrono::steady_clock::now() < deadline) io.run_for(std::chrono::milliseconds(5));
    return seen;
}

// Accepts every connection and never answers, so each client stays in its TLS handshake; counts
// the clients that sent their hello and the connections they still hold open.
class MutePeer {
public:
    // The first accept is queued before the thread starts, because run() returns at once when it
    // has no work.
    MutePeer() {
        accept();
        thread_ = std::thread([this] { io_.run(); });
    }
    // The thread is joined before the members go, since its handlers use them through this.
    ~MutePeer() {
        io_.stop();
        thread_.join();
    }
    unsigned short port() const { return acceptor_.local_endpoint().port(); }
    int greeted() const { return greeted_; }
    int open() const { return open_; }

private:
    void accept() {
        // Counts the connection, starts reading from it, then waits for the next one; an accept
        // error ends the chain.
        acceptor_.async_accept([this](beast::error_code ec, tcp::socket socket) {
            if (ec) return;
            ++open_;
            read(std::make_shared<tcp::socket>(std::move(socket)), true);
            accept();
        });
    }
    // The handler's copy of the pointer keeps the socket alive between reads. The first successful
    // read counts as the hello, and reading goes on because a failed read is how a closed
    // connection is noticed.
    void read(std::shared_ptr<tcp::socket> socket, bool first) {
        socket->async_read_some(asio::buffer(buffer_), [this, socket, first](beast::error_code ec, std::size_t) {
            if (ec) {  // the client closed
                --open_;
                return;
            }
            if (first) ++greeted_;
            read(socket, false);
        });
    }

    asio::io_context io_;
    tcp::acceptor acceptor_{io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)};
    std::array<char, 4096> buffer_{};  // what the clients send is never looked at
    // The counters are atomic because the peer's thread changes them while the test's thread polls
    // them.
    std::atomic<int> greeted_{0};
    std::atomic<int> open_{0};
    std::thread thread_;
};

// The process reads its trust store once, so the test CA must be in place before any test of
// this program makes a TLS connection.
class TestCaTrusted : public ::testing::Environment {
public:
    void SetUp() override { setenv("SSL_CERT_FILE", TestPki::get().path("ca.pem").c_str(), 1); }
};
// GoogleTest takes ownership of the environment. The variable exists just so that the registration
// runs during static initialization.
const auto* const test_ca_trusted = ::testing::AddGlobalTestEnvironment(new TestCaTrusted);

class WssClient : public ::testing::Test {};

TEST_F(WssClient, ExchangesMessagesWithAServerSignedByTheTestCa) {
    ScriptedPeer peer(tls_echo("server"));
    auto seen = run_client("wss://127.0.0.1:" + std::to_string(peer.port()) + "/", true, true);
    EXPECT_EQ(seen.lines, (std::vector<std::string>{"open", "text 2", "binary 3", "close 4000 done"}));
}

TEST_F(WssClient, SelfSignedServerIsRefusedUnlessVerificationIsOff) {
    {
        ScriptedPeer peer(tls_echo("selfsigned"));
        auto seen = run_client("WSS://127.0.0.1:" + std::to_string(peer.port()) + "/", true, false);
        // 1006 is the code for a connection that ended without a close frame. The reason is empty,
        // so the line ends in a space.
        EXPECT_EQ(seen.lines, (std::vector<std::string>{"error self-signed certificate", "close 1006 "}));
    }
    {
        ScriptedPeer peer(tls_echo("selfsigned"));
        auto seen = run_client("wss://127.0.0.1:" + std::to_string(peer.port()) + "/", false, true);
        EXPECT_EQ(seen.lines, (std::vector<std::string>{"open", "text 2", "binary 3", "close 4000 done"}));
    }
}

TEST_F(WssClient, TerminateDuringTheHandshakeClosesTheConnection) {
    MutePeer peer;
    asio::io_context io;
    auto run_until = [&](const std::function<bool()>& done) {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (!done() && std::chrono::steady_clock::now() < deadline) {
            // An io_context that has run out of work stays stopped, and run_for would then return
            // at once without this restart.
            io.restart();
            io.run_for(std::chrono::milliseconds(5));
        }
        return done();
    };
    const std::string url = "wss://127.0.0.1:" + std::to_string(peer.port()) + "/";
    for (int i = 1; i <= 50; ++i) {
        auto handle = spawn_ws_client_task(io.get_executor(), WsTaskInput{url, {}, {}, true},
                                           std::make_shared<WsCommandChannel>(), [](WsEvent) {});
        // The count is cumulative, so waiting for i means that client i has sent its hello and is
        // aborted in mid-handshake.
        ASSERT_TRUE(run_until([&] { return peer.greeted() == i; })) << i;
        handle->abort();
    }
    // The peer counts a connection as open before it reads its hello, so after 50 greetings all 50
    // were counted and zero means that each has been closed.
    EXPECT_TRUE(run_until([&] { return peer.open() == 0; })) << peer.open() << " connections left open";
}

}  // namespace
}  // namespace vorn
