// The HTTP client of fetch against real loopback HTTP and HTTPS servers: heads, pulled bodies,
// redirects, time-outs, TLS verification, proxies, and Node's wording of every failure.
#include <gtest/gtest.h>

#include <boost/asio.hpp>

#include <cstdlib>

#include "runtime/fetch/http_client.hpp"
#include "runtime/tls/tls_config_testing.hpp"
#include "tests/fixtures/fetch/http_test_server.hpp"
#include "tests/support/in_child.hpp"

namespace vorn::fetch {
namespace {

using vorn::test::HttpTestServer;
using vorn::test::reply;
using vorn::test::SeenRequest;
using vorn::test::TestPki;
using vorn::test::in_child;
using vorn::test::replace_file_privately;
using namespace std::chrono_literals;

std::shared_ptr<const tls::TlsClientConfig> tls_config(bool verify) {
    setenv("SSL_CERT_FILE", TestPki::get().path("ca.pem").c_str(), 1);
    return std::get<std::shared_ptr<const tls::TlsClientConfig>>(tls::build_tls_client_config(verify));
}

std::shared_ptr<const HttpClient> make_client(unsigned max_redirects = 10, bool verify = true,
                                              std::chrono::milliseconds connect_timeout = 10s, ProxySettings proxies = {}) {
    ClientSettings settings;
    settings.max_redirects = max_redirects;
    settings.tls = tls_config(verify);
    settings.connect_timeout = connect_timeout;
    settings.proxies = std::move(proxies);
    return std::make_shared<HttpClient>(std::move(settings));
}

// Runs one request on a private io_context, as a driver thread would.
struct Exchange {
    boost::asio::io_context io;
    std::optional<FetchHeadEvent> head;
    std::vector<FetchChunkEvent> chunks;
    std::shared_ptr<HttpRequest> request;

    Exchange(std::shared_ptr<const HttpClient> client, RequestSpec spec) {
        request = HttpRequest::start(
            io, std::move(client), std::move(spec), [this](FetchHeadEvent e) { head = std::move(e); },
            [this](FetchChunkEvent e) { chunks.push_back(std::move(e)); });
        run_until([&] { return head.has_value(); });
    }
    template <class Pred>
    void run_until(Pred done) {
        auto deadline = std::chrono::steady_clock::now() + 20s;
        while (!done() && std::chrono::steady_clock::now() < deadline) {
            io.restart();
            io.run_for(5ms);
        }
        ASSERT_TRUE(done()) << "timed out";
    }
    const FetchResponseHead& response() const { return std::get<FetchResponseHead>(head->result); }
    std::string failure() const {
        auto* f = std::get_if<FetchFailure>(&head->result);
        return f ? f->message : "(no failure)";
    }
    // Pulls one chunk and returns it.
    FetchChunkEvent pull() {
        std::size_t before = chunks.size();
        request->pull();
        run_until([&] { return chunks.size() > before; });
        return chunks.back();
    }
    // Pulls until the end or a failure; the body, or "!failure text".
    std::string read_all(int* pieces = nullptr) {
        std::string body;
        for (;;) {
            auto chunk = pull();
            if (auto* bytes = std::get_if<std::vector<std::uint8_t>>(&chunk.part)) {
                body.append(bytes->begin(), bytes->end());
                if (pieces) ++*pieces;
                continue;
            }
            if (auto* f = std::get_if<FetchFailure>(&chunk.part)) return body + "!" + f->message;
            return body;
        }
    }
};

RequestSpec get(std::string url) { return RequestSpec{"GET", std::move(url), {}, std::nullopt, false}; }

TEST(HttpClient, HeadReasonPhrasesGroupedHeadersAndBody) {
    HttpTestServer server([](const SeenRequest& req) {
        if (req.target == "/odd") return reply(599, "Whatever", "");
        return reply(200, "Fine", "hello",
                     {{"X-A", "1"}, {"Set-Cookie", "a=1"}, {"X-B", "2"}, {"X-A", "3"}, {"Set-Cookie", "b=2"}, {"X-U", "\xff"}});
    });
    auto client = make_client();
    Exchange ok(client, get(server.url("/x?y=1#frag")));
    const auto& head = ok.response();
    EXPECT_EQ(head.status, 200);
    EXPECT_EQ(head.status_text, "OK");
    EXPECT_EQ(head.url, server.url("/x?y=1"));
    std::vector<std::pair<std::string, std::string>> expected_start = {
        {"x-a", "1"}, {"x-a", "3"}, {"set-cookie", "a=1"}, {"set-cookie", "b=2"}, {"x-b", "2"}, {"x-u", "\xEF\xBF\xBD"}};
    ASSERT_GE(head.headers.size(), expected_start.size());
    EXPECT_TRUE(std::equal(expected_start.begin(), expected_start.end(), head.headers.begin()));
    EXPECT_EQ(ok.read_all(), "hello");
    EXPECT_TRUE(ok.request->finished());
    auto seen = server.seen().at(0);
    EXPECT_EQ(seen.target, "/x?y=1");
    EXPECT_EQ(seen.header("host"), "127.0.0.1:" + std::to_string(server.port()));
    EXPECT_EQ(seen.header("accept"), "*/*");
    EXPECT_FALSE(seen.has("content-length"));

    Exchange odd(client, get(server.url("/odd")));
    EXPECT_EQ(odd.response().status, 599);
    EXPECT_EQ(odd.response().status_text, "");
}

TEST(HttpClient, BodiesArePulledOneChunkAtATime) {
    std::string big(300000, 'x');
    HttpTestServer server([&](const SeenRequest& req) -> std::string {
        if (req.target == "/chunked")
            return "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n2\r\nde\r\n0\r\nX-Trailer: t\r\n\r\n";
        if (req.target == "/cut") return "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nonly part";
        if (req.target == "/eof") return "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\nuntil the end";
        if (req.target == "/204") return "HTTP/1.1 204 No Content\r\n\r\n";
        return reply(200, "OK", big);
    });
    auto client = make_client();
    {
        Exchange ex(client, get(server.url("/big")));
        EXPECT_TRUE(ex.chunks.empty());  // nothing read ahead of the first pull
        int pieces = 0;
        EXPECT_EQ(ex.read_all(&pieces), big);
        EXPECT_GE(pieces, 5);  // 64 KiB at most per chunk
    }
    {
        Exchange ex(client, get(server.url("/chunked")));
        int pieces = 0;
        EXPECT_EQ(ex.read_all(&pieces), "abcde");
    }
    {
        Exchange ex(client, get(server.url("/cut")));
        std::string body = ex.read_all();
        EXPECT_EQ(body.substr(0, 10), "only part!");
        EXPECT_NE(body.find("partial message"), std::string::npos) << body;
    }
    {
        Exchange ex(client, get(server.url("/eof")));
        EXPECT_EQ(ex.read_all(), "until the end");
    }
    {
        Exchange ex(client, get(server.url("/204")));
        EXPECT_EQ(ex.response().status, 204);
        EXPECT_TRUE(std::holds_alternative<FetchBodyEnd>(ex.pull().part));
    }
    {
        Exchange ex(client, RequestSpec{"HEAD", server.url("/big"), {}, std::nullopt, false});
        EXPECT_EQ(ex.response().status, 200);
        EXPECT_TRUE(std::holds_alternative<FetchBodyEnd>(ex.pull().part));
    }
}

TEST(HttpClient, RequestBodiesAndFraming) {
    HttpTestServer server([](const SeenRequest&) { return reply(200, "OK", ""); });
    auto client = make_client();
    std::vector<std::uint8_t> body{'a', 'b', 'c'};
    Exchange sized(client, RequestSpec{"POST", server.url(), {{"Content-Length", "99"}}, body, false});
    Exchange chunked(client, RequestSpec{"PUT", server.url(), {}, body, true});
    Exchange empty(client, RequestSpec{"POST", server.url(), {}, std::vector<std::uint8_t>{}, false});
    Exchange custom(client, RequestSpec{"PURGE", server.url(), {{"X-A", "1"}, {"x-a", "2"}}, std::nullopt, false});
    auto seen = server.seen();
    ASSERT_EQ(seen.size(), 4u);
    auto find = [&](const std::string& method) {
        return *std::find_if(seen.begin(), seen.end(), [&](const auto& s) { return s.method == method; });
    };
    // The body's real length replaces a stale caller value; an empty POST says 0.
    std::vector<std::string> post_lengths;
    for (const auto& s : seen)
        if (s.method == "POST") post_lengths.push_back(s.body + "=" + s.header("content-length"));
    std::sort(post_lengths.begin(), post_lengths.end());
    EXPECT_EQ(post_lengths, (std::vector<std::string>{"=0", "abc=3"}));
    EXPECT_EQ(find("PUT").body, "abc");
    EXPECT_TRUE(find("PUT").chunked);
    EXPECT_FALSE(find("PUT").has("content-length"));
    auto purge = find("PURGE");
    int repeated = 0;
    for (const auto& h : purge.headers) repeated += h.first == "x-a";
    EXPECT_EQ(repeated, 2);
}

TEST(HttpClient, RedirectChainsAndTheirLimits) {
    HttpTestServer server([](const SeenRequest& req) {
        if (req.target.rfind("/r/", 0) == 0) {
            int left = std::stoi(req.target.substr(3));
            std::string next = left == 1 ? "/final" : "/r/" + std::to_string(left - 1);
            return reply(302, "Found", "", {{"Location", next}});
        }
        if (req.target == "/ftp") return reply(301, "Moved", "", {{"Location", "ftp://127.0.0.1/x"}});
        if (req.target == "/post") return reply(303, "See Other", "", {{"Location", "/final"}});
        return reply(200, "OK", req.method + " " + req.target);
    });
    auto client = make_client();
    Exchange ten(client, get(server.url("/r/10")));
    EXPECT_EQ(ten.response().status, 200);
    EXPECT_EQ(ten.response().url, server.url("/final"));
    EXPECT_EQ(ten.read_all(), "GET /final");

    Exchange eleven(client, get(server.url("/r/11")));
    EXPECT_NE(eleven.failure().find("too many redirects"), std::string::npos) << eleven.failure();

    Exchange ftp(client, get(server.url("/ftp")));
    EXPECT_NE(ftp.failure().find("not http or https"), std::string::npos) << ftp.failure();

    Exchange post(client, RequestSpec{"POST", server.url("/post"), {{"Content-Type", "text/plain"}}, std::vector<std::uint8_t>{'x'}, false});
    EXPECT_EQ(post.read_all(), "GET /final");
    auto last = server.seen().back();
    EXPECT_FALSE(last.has("content-type"));
    EXPECT_EQ(last.body, "");

    Exchange raw(make_client(0), get(server.url("/r/1")));
    EXPECT_EQ(raw.response().status, 302);
    bool has_location = false;
    for (const auto& h : raw.response().headers) has_location |= h.first == "location" && h.second == "/final";
    EXPECT_TRUE(has_location);
}

TEST(HttpClient, CrossOriginRedirectDropsCredentials) {
    HttpTestServer target([](const SeenRequest&) { return reply(200, "OK", "landed"); });
    HttpTestServer origin([&](const SeenRequest& req) {
        if (req.target == "/same") return reply(302, "Found", "", {{"Location", "/done"}});
        if (req.target == "/done") return reply(200, "OK", "same");
        return reply(307, "Temporary Redirect", "", {{"Location", "http://localhost:" + std::to_string(target.port()) + "/"}});
    });
    auto client = make_client();
    std::vector<std::pair<std::string, std::string>> secrets = {
        {"Authorization", "Bearer t"}, {"Cookie", "s=1"}, {"Proxy-Authorization", "Basic x"}, {"X-Keep", "1"}};
    Exchange same(client, RequestSpec{"GET", origin.url("/same"), secrets, std::nullopt, false});
    EXPECT_EQ(same.read_all(), "same");
    auto kept = origin.seen().back();
    EXPECT_EQ(kept.header("authorization"), "Bearer t");
    EXPECT_EQ(kept.header("cookie"), "s=1");

    Exchange cross(client, RequestSpec{"GET", origin.url("/away"), secrets, std::nullopt, false});
    EXPECT_EQ(cross.read_all(), "landed");
    auto landed = target.seen().back();
    EXPECT_FALSE(landed.has("authorization"));
    EXPECT_FALSE(landed.has("cookie"));
    EXPECT_FALSE(landed.has("proxy-authorization"));
    EXPECT_EQ(landed.header("x-keep"), "1");
}

TEST(HttpClient, ConnectFailuresInNodeWords) {
    auto client = make_client();
    unsigned short closed_port;
    {
        boost::asio::io_context io;
        boost::asio::ip::tcp::acceptor a(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
        closed_port = a.local_endpoint().port();
    }
    Exchange refused(client, get("http://127.0.0.1:" + std::to_string(closed_port) + "/"));
    EXPECT_EQ(refused.failure(), "connect ECONNREFUSED 127.0.0.1:" + std::to_string(closed_port));

    Exchange unknown(client, get("http://no-such-host.invalid/"));
    EXPECT_EQ(unknown.failure(), "getaddrinfo ENOTFOUND no-such-host.invalid");

    vorn::test::SilentServer silent;
    Exchange slow(make_client(10, true, 200ms), get("https://127.0.0.1:" + std::to_string(silent.port()) + "/"));
    EXPECT_EQ(slow.failure(), "connect ETIMEDOUT 127.0.0.1:" + std::to_string(silent.port()));

    Exchange bad_scheme(client, get("gopher://127.0.0.1/"));
    EXPECT_NE(bad_scheme.failure().find("URL scheme is not allowed"), std::string::npos);
    Exchange bad_url(client, get("not a url"));
    EXPECT_NE(bad_url.failure().find("builder error"), std::string::npos);

    HttpTestServer server([](const SeenRequest&) { return reply(200, "OK", ""); });
    Exchange injected(client, RequestSpec{"GET", server.url(), {{"X-A", "1\r\nX-Evil: 1"}}, std::nullopt, false});
    EXPECT_NE(injected.failure().find("invalid HTTP header value"), std::string::npos);
    EXPECT_TRUE(server.seen().empty());
}

// A name server that never answers: the connect time-out covers the name lookup too.
TEST(HttpClient, ConnectTimeoutCoversTheNameLookup) {
    std::string answer = in_child([] {
        // A silent name server on a loopback address of its own (port 53 needs root).
        boost::asio::io_context io;
        boost::asio::ip::udp::socket silent(io);
        std::string server;
        for (int last = 2; last < 250 && server.empty(); ++last) {
            auto address = boost::asio::ip::make_address("127.53." + std::to_string(::getpid() % 250) + "." + std::to_string(last));
            boost::system::error_code ec;
            silent.close(ec);
            silent.open(boost::asio::ip::udp::v4(), ec);
            if (!ec) silent.bind({address, 53}, ec);
            if (!ec) server = address.to_string();
        }
        if (server.empty()) return std::string("skip");
        if (!replace_file_privately("/etc/resolv.conf", "nameserver " + server + "\noptions timeout:5 attempts:1\n"))
            return std::string("skip");
        // Left to the child's exit: its io_context would wait for the stuck lookup to give up.
        auto* slow = new Exchange(make_client(10, true, 300ms), get("http://unanswered.example/"));
        return slow->head ? slow->failure() : std::string("no answer");
    });
    if (answer == "skip") GTEST_SKIP() << "needs root and mount namespaces";
    EXPECT_EQ(answer, "connect ETIMEDOUT unanswered.example:80");
}

TEST(HttpClient, HttpsVerificationOnAndOff) {
    HttpTestServer good([](const SeenRequest&) { return reply(200, "OK", "{\"ok\":true}"); }, "server");
    HttpTestServer self_signed([](const SeenRequest&) { return reply(200, "OK", "self"); }, "selfsigned");
    HttpTestServer unknown([](const SeenRequest&) { return reply(200, "OK", "unknown"); }, "unknown");
    HttpTestServer expired([](const SeenRequest&) { return reply(200, "OK", "expired"); }, "expired");

    auto verifying = make_client();
    Exchange ok(verifying, get(good.url()));
    EXPECT_EQ(ok.read_all(), "{\"ok\":true}");
    Exchange by_name(verifying, get("https://localhost:" + std::to_string(good.port()) + "/"));
    EXPECT_EQ(by_name.response().status, 200);

    Exchange refused(verifying, get(self_signed.url()));
    EXPECT_EQ(refused.failure(), "self-signed certificate");
    Exchange no_issuer(verifying, get(unknown.url()));
    EXPECT_NE(no_issuer.failure().find("UnknownIssuer"), std::string::npos) << no_issuer.failure();
    Exchange old(verifying, get(expired.url()));
    EXPECT_NE(old.failure().find("Expired"), std::string::npos) << old.failure();

    auto accepting = make_client(0, false);
    Exchange accepted(accepting, get(self_signed.url()));
    EXPECT_EQ(accepted.read_all(), "self");
    Exchange accepted_old(accepting, get(expired.url()));
    EXPECT_EQ(accepted_old.read_all(), "expired");
}

TEST(HttpClient, CancelStopsEverything) {
    HttpTestServer server([](const SeenRequest&) { return reply(200, "OK", std::string(200000, 'y')); });
    Exchange ex(make_client(), get(server.url()));
    ex.pull();
    ex.request->cancel();
    ex.request->pull();
    // Once the loop has nothing left to run, nothing more can come.
    ex.io.restart();
    ex.io.run_for(10s);
    EXPECT_TRUE(ex.io.stopped()) << "the request still waits on something";
    EXPECT_EQ(ex.chunks.size(), 1u);
    EXPECT_TRUE(ex.request->finished());
}

// An intercom whose login is written into its address gets it as Basic credentials; the address
// that goes on (the request line, the reported URL, any error text) no longer holds the password.
TEST(HttpClient, LoginInTheAddressBecomesBasicCredentials) {
    HttpTestServer server([](const SeenRequest& req) { return reply(200, "OK", req.target); });
    auto with_login = [&](const std::string& userinfo, const std::string& path) {
        auto url = server.url(path);
        return url.replace(url.find("://") + 3, 0, userinfo + "@");
    };
    auto client = make_client();
    Exchange ex(client, get(with_login("admin:pa%20ss%40x", "/fcgi/OpenDoor?action=OpenDoor")));
    EXPECT_EQ(ex.read_all(), "/fcgi/OpenDoor?action=OpenDoor");
    EXPECT_EQ(ex.response().url, server.url("/fcgi/OpenDoor?action=OpenDoor"));
    EXPECT_EQ(server.seen().at(0).header("authorization"), "Basic YWRtaW46cGEgc3NAeA==");  // admin:pa ss@x

    RequestSpec own = get(with_login("admin:secret", "/"));
    own.headers = {{"Authorization", "Bearer t"}};
    Exchange kept(client, own);
    kept.read_all();
    EXPECT_EQ(server.seen().at(1).header("authorization"), "Bearer t");

    Exchange refused(client, get("http://admin:secret@127.0.0.1:1/"));
    EXPECT_EQ(refused.failure().find("secret"), std::string::npos) << refused.failure();
}

// Brackets in a query ("codes=[All]", which camera event interfaces take) reach the device as written.
TEST(HttpClient, BracketsInTheQueryGoAsWritten) {
    HttpTestServer server([](const SeenRequest& req) { return reply(200, "OK", req.target); });
    Exchange ex(make_client(), get(server.url("/cgi-bin/eventManager.cgi?action=attach&codes=[All]&heartbeat=5")));
    EXPECT_EQ(ex.read_all(), "/cgi-bin/eventManager.cgi?action=attach&codes=[All]&heartbeat=5");
    Exchange fragment(make_client(), get(server.url("/a?x={1}|2#part")));
    EXPECT_EQ(fragment.read_all(), "/a?x={1}|2");
}

TEST(HttpClient, PlainProxyGetsTheAbsoluteForm) {
    HttpTestServer proxy([](const SeenRequest& req) { return reply(200, "OK", "via proxy " + req.target); });
    ProxySettings proxies;
    proxies.http = "http://user:pa%20ss@127.0.0.1:" + std::to_string(proxy.port());
    auto client = make_client(10, true, 10s, proxies);
    Exchange ex(client, get("http://device.example:8081/status?x=1"));
    EXPECT_EQ(ex.read_all(), "via proxy http://device.example:8081/status?x=1");
    auto seen = proxy.seen().at(0);
    EXPECT_EQ(seen.header("host"), "device.example:8081");
    EXPECT_EQ(seen.header("proxy-authorization"), "Basic dXNlcjpwYSBzcw==");  // user:pa ss

    proxies.no_proxy = {"example"};
    Exchange direct(make_client(10, true, 1s, proxies), get("http://device.example:8081/"));
    EXPECT_NE(direct.failure().find("ENOTFOUND"), std::string::npos) << direct.failure();
}

// A CONNECT proxy: answers the tunnel request, then relays bytes both ways.
class TunnelProxy {
public:
    TunnelProxy() : acceptor_(io_, {boost::asio::ip::make_address("127.0.0.1"), 0}) {
        thread_ = std::thread([this] {
            boost::asio::ip::tcp::socket client(io_);
            boost::system::error_code ec;
            acceptor_.accept(client, ec);
            if (ec) return;
            std::string head;
            char c;
            while (head.find("\r\n\r\n") == std::string::npos && boost::asio::read(client, boost::asio::buffer(&c, 1), ec) == 1) head += c;
            first_line_ = head.substr(0, head.find("\r\n"));
            std::string authority = first_line_.substr(8, first_line_.find(' ', 8) - 8);
            std::string port = authority.substr(authority.rfind(':') + 1);
            boost::asio::ip::tcp::socket upstream(io_);
            upstream.connect({boost::asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(std::stoi(port))}, ec);
            std::string ok = "HTTP/1.1 200 Connection established\r\n\r\n";
            boost::asio::write(client, boost::asio::buffer(ok), ec);
            auto relay = [](boost::asio::ip::tcp::socket& from, boost::asio::ip::tcp::socket& to) {
                char buf[16384];
                boost::system::error_code e;
                for (;;) {
                    std::size_t n = from.read_some(boost::asio::buffer(buf), e);
                    if (e || boost::asio::write(to, boost::asio::buffer(buf, n), e) != n) break;
                }
                to.shutdown(boost::asio::ip::tcp::socket::shutdown_send, e);
            };
            std::thread back([&] { relay(upstream, client); });
            relay(client, upstream);
            back.join();
        });
    }
    ~TunnelProxy() { thread_.join(); }
    unsigned short port() const { return acceptor_.local_endpoint().port(); }
    std::string first_line() const { return first_line_; }

private:
    boost::asio::io_context io_;
    boost::asio::ip::tcp::acceptor acceptor_;
    std::string first_line_;
    std::thread thread_;
};

TEST(HttpClient, HttpsThroughAConnectTunnel) {
    HttpTestServer server([](const SeenRequest&) { return reply(200, "OK", "tunnelled"); }, "server");
    TunnelProxy proxy;
    ProxySettings proxies;
    proxies.https = "127.0.0.1:" + std::to_string(proxy.port());  // no scheme: taken as http://
    auto client = make_client(10, true, 10s, proxies);
    std::string authority = "localhost:" + std::to_string(server.port());
    Exchange ex(client, get("https://" + authority + "/"));
    EXPECT_EQ(ex.read_all(), "tunnelled");
    EXPECT_EQ(proxy.first_line(), "CONNECT " + authority + " HTTP/1.1");
}

TEST(HttpClient, ProxyRulesFromTheEnvironment) {
    setenv("HTTP_PROXY", "http://p1:3128", 1);
    setenv("https_proxy", "http://p2:3128", 1);
    unsetenv("HTTPS_PROXY");
    setenv("NO_PROXY", "localhost, .internal.lan,10.0.0.0/8,::1", 1);
    auto p = ProxySettings::from_environment();
    unsetenv("HTTP_PROXY");
    unsetenv("https_proxy");
    unsetenv("NO_PROXY");
    EXPECT_EQ(p.proxy_for("http", "example.com"), "http://p1:3128");
    EXPECT_EQ(p.proxy_for("https", "example.com"), "http://p2:3128");
    EXPECT_EQ(p.proxy_for("http", "localhost"), "");
    EXPECT_EQ(p.proxy_for("http", "a.internal.lan"), "");
    EXPECT_EQ(p.proxy_for("http", "internal.lan"), "");
    EXPECT_EQ(p.proxy_for("http", "notinternal.lan"), "http://p1:3128");
    EXPECT_EQ(p.proxy_for("http", "10.1.2.3"), "");
    EXPECT_EQ(p.proxy_for("http", "11.1.2.3"), "http://p1:3128");
    EXPECT_EQ(p.proxy_for("http", "::1"), "");
}

TEST(HttpClient, BadPortsMethodsAndReasonPhrases) {
    for (unsigned port : {0u, 1u, 7u, 9u, 21u, 22u, 23u, 25u, 110u, 143u, 465u, 587u, 993u, 995u, 4190u, 5060u, 6000u, 6679u, 10080u})
        EXPECT_TRUE(is_bad_port(port)) << port;
    for (unsigned port : {80u, 443u, 8080u, 8443u, 6001u, 10081u}) EXPECT_FALSE(is_bad_port(port)) << port;
    EXPECT_EQ(url_port("http://h:6000/"), 6000u);
    EXPECT_EQ(url_port("https://h/"), 443u);
    EXPECT_EQ(url_port("ftp://h/"), 21u);
    EXPECT_EQ(url_port("ws://h/"), 80u);
    EXPECT_EQ(url_port("mailto:x@y"), std::nullopt);
    EXPECT_TRUE(is_method_token("GET"));
    EXPECT_TRUE(is_method_token("M-SEARCH"));
    EXPECT_FALSE(is_method_token("BAD METHOD"));
    EXPECT_FALSE(is_method_token(""));
    EXPECT_EQ(reason_phrase(404), "Not Found");
    EXPECT_EQ(reason_phrase(503), "Service Unavailable");
    EXPECT_EQ(reason_phrase(599), "");
}

}  // namespace
}  // namespace vorn::fetch
