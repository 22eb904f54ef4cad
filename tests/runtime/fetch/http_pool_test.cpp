// Connection reuse of the HTTP client against a real keep-alive loopback server that counts the
// connections it accepts: when a connection goes back to the pool, when it must not, the retry
// after a server closed an idle connection, TLS keys, and the idle limits.
#include <gtest/gtest.h>

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <atomic>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <thread>

#include "runtime/fetch/http_client.hpp"
#include "runtime/fetch/http_pool.hpp"
#include "runtime/tls/tls_config_testing.hpp"
#include "tests/fixtures/fetch/tls_peers.hpp"
#include "tests/runtime/host/driver_support.hpp"
#include "tests/support/eventually.hpp"

namespace vorn::fetch {
namespace {

namespace asio = boost::asio;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;
using vorn::test::TestPki;
using vorn::test::eventually;
using namespace std::chrono_literals;

// What the server does with one request: the raw bytes to send, then whether to close.
struct Answer {
    std::string bytes;
    // The server shuts the connection down once the bytes are written. Left false, it waits for
    // another request on the same connection.
    bool close_after = false;
    bool close_unanswered = false;  // close without a byte, as a server whose idle timer just fired
};
// (target, index of the request on its connection) -> answer
using Responder = std::function<Answer(const std::string& target, int nth)>;

// Content-Length is computed from the body, so the client can find the end of the response without
// a close. Each header line in extra must bring its own CRLF, because it is inserted right before
// the blank line that ends the head.
std::string keep_alive(unsigned status, const std::string& body, const std::string& extra = "") {
    return "HTTP/1.1 " + std::to_string(status) + " X\r\nContent-Length: " + std::to_string(body.size()) + "\r\n" + extra +
           "\r\n" + body;
}

// Serves any number of requests per connection until the responder says close, or the client does.
class KeepAliveServer {
public:
    // Port 0 lets the system pick a free port. The acceptor already listens when the constructor
    // body runs, so a client may connect before the thread reaches its first accept.
    explicit KeepAliveServer(Responder responder, bool use_tls = false)
        : responder_(std::move(responder)), acceptor_(io_, {asio::ip::make_address("127.0.0.1"), 0}),
          tls_(asio::ssl::context::tls_server), use_tls_(use_tls) {
        if (use_tls_) {
            const auto& pki = TestPki::get();
            tls_.use_certificate_chain_file(pki.path("server.pem"));
            tls_.use_private_key_file(pki.path("server.key"), asio::ssl::context::pem);
        }
        // The port and the TLS files are settled before the accept thread starts, so that thread
        // and the connection threads find them ready.
        port_ = acceptor_.local_endpoint().port();
        thread_ = std::thread([this] {
            for (;;) {
                tcp::socket socket(io_);
                boost::system::error_code ec;
                acceptor_.accept(socket, ec);
                // The destructor's own connection wakes this accept. It is dropped here, before
                // the counter, so accepted() covers client connections alone.
                if (stopping_ || ec) return;
                // Counted before any TLS handshake, so a connection whose handshake fails is
                // included.
                ++accepted_;
                std::lock_guard lock(mutex_);
                connections_.emplace_back([this, s = std::move(socket)]() mutable { serve(std::move(s)); });
            }
        });
    }
    // The flag is set before the poke, or the accept loop would serve the poke and block again.
    // Joining the accept thread first means no connection thread is added while the others are
    // joined. Those threads sit in a blocking read until the client closes, so the pool's idle
    // connections have to go first: tests declare the server before the clients.
    ~KeepAliveServer() {
        stopping_ = true;
        boost::system::error_code ec;
        tcp::socket poke(io_);
        poke.connect(acceptor_.local_endpoint(), ec);
        thread_.join();
        std::lock_guard lock(mutex_);
        for (auto& t : connections_) t.join();
    }
    std::string url(const std::string& path) const {
        return std::string(use_tls_ ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_) + path;
    }
    int accepted() const { return accepted_; }
    // Counts clean closes between requests. A client that leaves in the middle of a request gives
    // a different read error and is not counted.
    int closed_by_client() const { return closed_by_client_; }
    // Connections the server has shut down its side of, for whatever reason.
    int ended() const { return ended_; }

private:
    // Answers requests in order on one connection, over a plain socket or a TLS stream. Returning
    // is how it asks for a close: serve() then shuts the socket down.
    template <class Stream>
    void exchanges(Stream& stream) {
        // Lives across the loop because a read may take in bytes beyond the current request. The
        // parser, in contrast, handles a single message and is made anew each time.
        boost::beast::flat_buffer buffer;
        for (int nth = 0;; ++nth) {
            bhttp::request_parser<bhttp::string_body> parser;
            boost::system::error_code ec;
            bhttp::read(stream, buffer, parser, ec);
            if (ec == bhttp::error::end_of_stream) ++closed_by_client_;
            if (ec || stopping_) return;
            Answer answer = responder_(std::string(parser.get().target()), nth);
            if (answer.close_unanswered) return;
            asio::write(stream, asio::buffer(answer.bytes), ec);
            if (ec || answer.close_after) return;
        }
    }
    // Runs on the connection's own thread. ended_ goes up only after the shutdown, so a test that
    // sees the count knows the close has already been issued.
    void serve(tcp::socket socket) {
        boost::system::error_code ec;
        if (!use_tls_) {
            exchanges(socket);
            socket.shutdown(tcp::socket::shutdown_both, ec);
            ++ended_;
            return;
        }
        asio::ssl::stream<tcp::socket> stream(std::move(socket), tls_);
        stream.handshake(asio::ssl::stream_base::server, ec);
        // A failed handshake leaves without touching ended_.
        if (ec) return;
        exchanges(stream);
        // Shuts down the TCP socket beneath the TLS stream, without a TLS closing exchange.
        stream.next_layer().shutdown(tcp::socket::shutdown_both, ec);
        ++ended_;
    }

    Responder responder_;
    // Never run: the server makes only blocking calls, and the sockets just need a context. It is
    // declared ahead of the acceptor, which is constructed from it.
    asio::io_context io_;
    tcp::acceptor acceptor_;
    asio::ssl::context tls_;
    bool use_tls_;
    unsigned short port_ = 0;
    // This flag and the counters are atomic because the test thread, the accept thread and the
    // connection threads share them without the mutex.
    std::atomic<bool> stopping_{false};
    std::atomic<int> accepted_{0};
    std::atomic<int> closed_by_client_{0};
    std::atomic<int> ended_{0};
    std::thread thread_;
    std::mutex mutex_;
    std::vector<std::thread> connections_;
};

// One driver thread's io_context and pool, and clients sharing that pool.
struct PooledClients {
    // Turned only by run_until(), on the test's thread, so callbacks run there and can write to
    // plain locals.
    asio::io_context io;
    std::shared_ptr<ConnectionPool> pool;

    explicit PooledClients(std::chrono::steady_clock::duration idle_limit = ConnectionPool::kIdleLimit)
        : pool(std::make_shared<ConnectionPool>(io, idle_limit)) {}
    // Closing the idle connections ends the server's blocking reads, which lets the server's
    // destructor join its threads.
    ~PooledClients() { pool->close_all(); }

    std::shared_ptr<const HttpClient> client(bool verify = true, unsigned max_redirects = 10) {
        // Points certificate lookup at the test CA, and is set before the TLS config is built from
        // it.
        setenv("SSL_CERT_FILE", TestPki::get().path("ca.pem").c_str(), 1);
        ClientSettings settings;
        settings.max_redirects = max_redirects;
        // std::get throws if building gave the other alternative, so a bad config fails the test
        // here instead of in a later request.
        settings.tls = std::get<std::shared_ptr<const tls::TlsClientConfig>>(tls::build_tls_client_config(verify));
        settings.pool = pool;
        return std::make_shared<HttpClient>(std::move(settings));
    }

    // Turns the loop in slices of 2 ms and tests the condition between them, for at most 20 s. The
    // condition is evaluated once more at the end, so one that came true in the last slice still
    // counts.
    template <class Pred>
    bool run_until(Pred done) {
        auto deadline = std::chrono::steady_clock::now() + 20s;
        while (!done() && std::chrono::steady_clock::now() < deadline) {
            // A context that ran out of work stays stopped, and run_for() would then return at
            // once without a restart.
            io.restart();
            io.run_for(2ms);
        }
        return done();
    }

    // How far the body is read: to its final event, up to the first bytes, or not at all.
    enum class Read { All, OneChunkThenCancel, CancelAtHead };

    // Runs one request as the driver would; "status body", or "!failure".
    std::string fetch(const std::shared_ptr<const HttpClient>& client, const std::string& method, const std::string& url,
                      Read read = Read::All) {
        std::optional<FetchHeadEvent> head;
        std::vector<FetchChunkEvent> chunks;
        RequestSpec spec{method, url, {}, std::nullopt, false};
        auto request = HttpRequest::start(
            io, client, std::move(spec), [&](FetchHeadEvent e) { head = std::move(e); },
            [&](FetchChunkEvent e) { chunks.push_back(std::move(e)); });
        if (!run_until([&] { return head.has_value(); })) return "!no head";
        if (auto* failure = std::get_if<FetchFailure>(&head->result)) return "!" + failure->message;
        std::string out = std::to_string(std::get<FetchResponseHead>(head->result).status) + " ";
        if (read == Read::CancelAtHead) {
            request->cancel();
            return out;
        }
        for (;;) {
            // Waiting for the count to pass its earlier value ties each wait to the event that
            // this pull brings.
            std::size_t before = chunks.size();
            request->pull();
            if (!run_until([&] { return chunks.size() > before; })) return out + "!no chunk";
            auto& part = chunks.back().part;
            if (auto* bytes = std::get_if<std::vector<std::uint8_t>>(&part)) {
                out.append(bytes->begin(), bytes->end());
                if (read == Read::OneChunkThenCancel) {
                    request->cancel();
                    // Keeps only the status and its space, such as "200 ", because the size of the
                    // first chunk is not fixed.
                    return out.substr(0, 4);
                }
                continue;
            }
            if (auto* failure = std::get_if<FetchFailure>(&part)) return out + "!" + failure->message;
            // Neither bytes nor a failure: this is the final event, and the body is complete.
            return out;
        }
    }
};

Answer plain_answers(const std::string& target, int) {
    // 1 << 20 is 1,048,576 bytes, enough that cancelling after one chunk leaves body unread on the
    // connection.
    std::string big(1 << 20, 'b');
    if (target == "/big") return {keep_alive(200, big)};
    if (target == "/head") return {"HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\n"};  // the length its GET would have
    if (target == "/204") return {"HTTP/1.1 204 No Content\r\n\r\n"};
    if (target == "/304") return {"HTTP/1.1 304 Not Modified\r\nETag: \"a\"\r\n\r\n"};
    // The redirect has a 5-byte body of its own, which must be consumed before the same connection
    // can carry the request for /plain.
    if (target == "/hop") return {keep_alive(302, "moved", "Location: /plain\r\n")};
    if (target == "/close") return {keep_alive(200, "bye", "Connection: close\r\n"), true};
    // The server keeps this connection open, so a second connection here comes from the client's
    // own decision not to reuse it.
    if (target == "/http10") return {"HTTP/1.0 200 OK\r\nContent-Length: 2\r\n\r\nok"};
    // With no length given, the close is the only mark of the body's end, hence the true.
    if (target == "/until-eof") return {"HTTP/1.1 200 OK\r\n\r\nall of it", true};
    return {keep_alive(200, "plain")};
}

TEST(HttpPool, ReuseOnlyAfterAWholeResponseOnAKeptConnection) {
    struct Case {
        const char* what;
        const char* method;
        const char* target;
        PooledClients::Read read;
        std::string first;
        int connections;  // after the first request and a following GET /plain
    };
    using R = PooledClients::Read;
    const Case cases[] = {
        {"body read to its end", "GET", "/plain", R::All, "200 plain", 1},
        {"HEAD cancelled at its head", "HEAD", "/head", R::CancelAtHead, "200 ", 1},
        {"204 cancelled at its head", "GET", "/204", R::CancelAtHead, "204 ", 1},
        {"304 cancelled at its head", "GET", "/304", R::CancelAtHead, "304 ", 1},
        {"redirect followed on the same connection", "GET", "/hop", R::All, "200 plain", 1},
        {"body read partly, then cancelled", "GET", "/big", R::OneChunkThenCancel, "200 ", 2},
        {"body dropped unread", "GET", "/big", R::CancelAtHead, "200 ", 2},
        {"server says Connection: close", "GET", "/close", R::All, "200 bye", 2},
        {"HTTP/1.0 without keep-alive", "GET", "/http10", R::All, "200 ok", 2},
        {"body delimited by the close", "GET", "/until-eof", R::All, "200 all of it", 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // A fresh server and pool for each case start the connection count at zero.
        KeepAliveServer server(plain_answers);
        PooledClients clients;
        auto client = clients.client();
        EXPECT_EQ(clients.fetch(client, c.method, server.url(c.target), c.read), c.first);
        // The probe: it travels on the first request's connection if that went back to the pool,
        // giving a count of 1, and otherwise opens a second.
        EXPECT_EQ(clients.fetch(client, "GET", server.url("/plain")), "200 plain");
        EXPECT_EQ(server.accepted(), c.connections);
    }
}

TEST(HttpPool, ManySequentialRequestsShareOneConnection) {
    KeepAliveServer server(plain_answers);
    PooledClients clients;
    // The two clients differ only in their redirect limit, which must not split the pool: ten
    // alternating requests use one connection.
    auto fetching = clients.client(true, 10);
    auto node_http = clients.client(true, 0);  // the http module's client shares the driver's pool
    for (int i = 0; i < 5; ++i) {
        EXPECT_EQ(clients.fetch(fetching, "GET", server.url("/plain")), "200 plain");
        EXPECT_EQ(clients.fetch(node_http, "GET", server.url("/plain")), "200 plain");
    }
    EXPECT_EQ(server.accepted(), 1);
}

TEST(HttpPool, ServerClosingAnIdleConnectionIsRetriedOnlyBeforeAnyAnswerAndOnlyWhenSafe) {
    struct Case {
        const char* what;
        Answer first;   // to the first request on each connection
        Answer second;  // to the second request on a connection
        std::string result;
        int connections;
        const char* method = "GET";  // of the second request
    };
    const Case cases[] = {
        {"closed as the next request arrives", {keep_alive(200, "plain")}, {"", false, true}, "200 plain", 2},
        {"closed while idle", {keep_alive(200, "plain"), true}, {}, "200 plain", 2},
        {"cut after part of the head", {keep_alive(200, "plain")}, {"HTTP/1.1 200 OK\r\nContent-Le", true}, "!", 1},
        // the server may have acted on it: an error rather than a second POST
        {"a POST closed as it arrives is not sent again", {keep_alive(200, "plain")}, {"", false, true}, "!", 1, "POST"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The index restarts on each connection, so a retry on a new one gets the first answer
        // again. In the first case, connection 1 answers "plain" and then closes unanswered, and
        // the retry is request 0 of connection 2: "200 plain" with 2 accepted.
        KeepAliveServer server([&](const std::string&, int nth) { return nth == 0 ? c.first : c.second; });
        PooledClients clients;
        auto client = clients.client();
        ASSERT_EQ(clients.fetch(client, "GET", server.url("/first")), "200 plain");
        if (c.first.close_after)  // the server's close reaches the client while the connection is idle
            ASSERT_TRUE(eventually([&] { return server.ended() == 1; }));
        std::string second = clients.fetch(client, c.method, server.url("/second"));
        // Compares only the prefix, so "!" matches any failure whatever its message, which is
        // printed on a mismatch.
        EXPECT_EQ(second.substr(0, c.result.size()), c.result) << second;
        EXPECT_EQ(server.accepted(), c.connections);
    }
}

TEST(HttpPool, HttpsConnectionsAreKeptApartByVerification) {
    KeepAliveServer server(plain_answers, true);
    PooledClients clients;
    auto verifying = clients.client(true, 10);
    auto accepting = clients.client(false, 0);
    EXPECT_EQ(clients.fetch(verifying, "GET", server.url("/plain")), "200 plain");
    EXPECT_EQ(clients.fetch(verifying, "GET", server.url("/plain")), "200 plain");
    EXPECT_EQ(server.accepted(), 1);
    // An idle connection to the same host and port exists, but it was opened by the verifying
    // client, so this one has to open its own.
    EXPECT_EQ(clients.fetch(accepting, "GET", server.url("/plain")), "200 plain");
    EXPECT_EQ(server.accepted(), 2);
    // Both connections are idle by now and each client finds its own again, so the count stays at
    // 2.
    EXPECT_EQ(clients.fetch(accepting, "GET", server.url("/plain")), "200 plain");
    EXPECT_EQ(clients.fetch(verifying, "GET", server.url("/plain")), "200 plain");
    EXPECT_EQ(server.accepted(), 2);
}

TEST(HttpPool, IdleConnectionsAreCappedExpireAndCloseWithThePool) {
    KeepAliveServer server(plain_answers);
    {
        PooledClients clients;  // the usual idle limit: none expires while the six finish
        auto client = clients.client();

        // Six at once need six connections; only a few stay idle afterwards.
        std::vector<std::shared_ptr<HttpRequest>> requests;
        int ended = 0;
        for (int i = 0; i < 6; ++i) {
            RequestSpec spec{"GET", server.url("/plain"), {}, std::nullopt, false};
            requests.push_back(HttpRequest::start(
                clients.io, client, std::move(spec), [](FetchHeadEvent) {},
                [&](FetchChunkEvent e) { ended += e.is_final() ? 1 : 0; }));
        }
        // No body is pulled until all six connections are accepted. Otherwise an early response
        // could finish and hand its connection to a later request.
        ASSERT_TRUE(clients.run_until([&] { return server.accepted() == 6; }));
        // Two pulls each: one for the bytes of "plain", one for the final event that ended counts.
        for (auto& r : requests) r->pull(), r->pull();
        ASSERT_TRUE(clients.run_until([&] { return ended == 6; }));
        EXPECT_EQ(clients.pool->idle_count(), ConnectionPool::kMaxIdlePerKey);

        clients.pool->close_all();  // the driver stops
        EXPECT_EQ(clients.pool->idle_count(), 0u);
        // A closed pool still lets requests through but keeps nothing afterwards: this one opens
        // the seventh connection, and the idle count stays at zero.
        EXPECT_EQ(clients.fetch(client, "GET", server.url("/plain")), "200 plain");
        EXPECT_EQ(clients.pool->idle_count(), 0u);
        EXPECT_EQ(server.accepted(), 7);
    }

    // Past the idle limit the sweep closes them without any request asking.
    PooledClients clients(50ms);
    auto client = clients.client();
    EXPECT_EQ(clients.fetch(client, "GET", server.url("/plain")), "200 plain");
    // Only the loop is turned here, so the pool's own timer has to empty it.
    ASSERT_TRUE(clients.run_until([&] { return clients.pool->idle_count() == 0; }));
    EXPECT_EQ(clients.fetch(client, "GET", server.url("/plain")), "200 plain");
    // Seven from the block above, one before the sweep and one after it.
    EXPECT_EQ(server.accepted(), 9);
}

}  // namespace
}  // namespace vorn::fetch

namespace vorn::fetch {
namespace {

// fetch and the http module of one driver, in turn: bodies read whole, HEAD and 204 answers that
// the prelude cancels at once.
const char* kSequenceDriver = R"JS(
const http = require("http");
exports.create = (ctx) => {
  ctx.onAction("sequence", async (p) => {
    const seen = [];
    seen.push(await (await fetch(p.base + "/plain")).text());
    seen.push((await fetch(p.base + "/head", { method: "HEAD" })).status);
    seen.push((await fetch(p.base + "/204")).status);
    seen.push(await new Promise((resolve) => http.get(p.base + "/plain", (res) => {
      let body = "";
      res.on("data", (d) => (body += d));
      res.on("end", () => resolve(body));
    })));
    seen.push(await (await fetch(p.base + "/plain")).text());
    ctx.log(seen.join(","));
  });
};
)JS";

TEST(HttpPool, ADriversRequestsShareItsConnectionsUntilItStops) {
    // This test does not go through PooledClients::client(), so it sets the CA itself, before the
    // driver starts.
    setenv("SSL_CERT_FILE", TestPki::get().path("ca.pem").c_str(), 1);
    KeepAliveServer server(plain_answers);
    vorn::test::EventLog log;
    auto started = vorn::test::start_source(kSequenceDriver, log);
    ASSERT_TRUE(std::holds_alternative<DriverHandle>(started)) << std::get<std::string>(started);
    auto handle = std::move(std::get<DriverHandle>(started));
    std::string base = server.url("");
    EXPECT_TRUE(vorn::test::call(handle, "sequence", Json{{"base", base}}).ok);
    // The script logs once, after its last response. The line is polled for, up to 2000 times 5 ms
    // or 10 s, rather than expected as soon as the call returns.
    for (int i = 0; i < 2000 && log.logs().empty(); ++i) std::this_thread::sleep_for(5ms);
    ASSERT_FALSE(log.logs().empty());
    EXPECT_EQ(log.logs().front(), "[test] plain,200,204,plain,plain");
    // Five requests, from both fetch and http.get, and a single connection.
    EXPECT_EQ(server.accepted(), 1);

    vorn::stop_driver(std::move(handle));
    // Stopping the driver closes its pooled connection, but the server's thread notices that on
    // its own time, so the count is polled as well.
    for (int i = 0; i < 2000 && server.closed_by_client() < 1; ++i) std::this_thread::sleep_for(5ms);
    EXPECT_EQ(server.closed_by_client(), 1);
}

}  // namespace
}  // namespace vorn::fetch
