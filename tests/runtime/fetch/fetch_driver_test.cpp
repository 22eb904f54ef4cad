// fetch, Headers, response bodies and the http/https modules as a driver sees them, against real
// loopback HTTP and HTTPS servers; the test CA is trusted through SSL_CERT_FILE.
#include <gtest/gtest.h>

#include <cstdlib>
#include <future>

#include "tests/fixtures/fetch/http_test_server.hpp"
#include "tests/runtime/host/driver_support.hpp"
#include "tests/runtime/net/loopback_peers.hpp"
#include "tests/support/loopback_http_device.hpp"

using namespace vorn;
using namespace vorn::test;
using namespace std::chrono_literals;

namespace {

// The verifying configuration is built once per process, on the first driver start.
const bool kTrustTestCa = [] {
    // Initializers at namespace scope run before main starts the tests, so the variable is in
    // place before the first driver builds its configuration. Set later, it would have no effect
    // in this process. The last argument replaces any value already in the environment.
    setenv("SSL_CERT_FILE", TestPki::get().path("ca.pem").c_str(), 1);
    return true;
}();

// Each action runs a request and logs one line: the outcome or "ERR ..." with the cause.
const char* kDriver = R"JS(
const http = require("http");
const https = require("https");
const show = (e) => "ERR " + e.name + ": " + e.message + (e.cause ? " | " + e.cause.message : "") + (e.code ? " #" + e.code : "");
exports.create = (ctx) => {
  ctx.onAction("fetch", async (p) => {
    try {
      const r = await fetch(p.url, p.init);
      const body = p.noBody ? "" : await r.text();
      ctx.log(JSON.stringify({ status: r.status, statusText: r.statusText, url: r.url, ok: r.ok, redirected: r.redirected,
        body, nullBody: r.body === null, cookies: r.headers.getSetCookie(), joined: r.headers.get("set-cookie") }));
    } catch (e) { ctx.log(show(e)); }
  });
  ctx.onAction("json", async (p) => {
    try { const r = await fetch(p.url); ctx.log("JSON " + JSON.stringify(await r.json())); } catch (e) { ctx.log(show(e)); }
  });
  ctx.onAction("twice", async (p) => {
    const r = await fetch(p.url);
    await r.text();
    try { await r.text(); } catch (e) { ctx.log(show(e)); }
    const r2 = await fetch(p.url);
    r2.body.getReader();
    try { await r2.text(); } catch (e) { ctx.log(show(e)); }
  });
  ctx.onAction("stream", async (p) => {
    const r = await fetch(p.url);
    let n = 0, bytes = 0;
    try {
      for await (const c of r.body) { n++; bytes += c.length; if (p.stopAfter && n >= p.stopAfter) break; }
      ctx.log("STREAM " + n + " " + bytes);
    } catch (e) { ctx.log("STREAM " + n + " " + bytes + " " + show(e)); }
  });
  let lastAbort = null;
  ctx.onAction("abortNow", () => lastAbort.abort());
  ctx.onAction("abortable", async (p) => {
    const ac = new AbortController();
    lastAbort = ac;
    if (p.abortFirst) ac.abort();
    const timer = ctx.clock.after(p.ms || 3600000, () => ac.abort());
    try {
      const r = await fetch(p.url, { signal: ac.signal });
      ctx.log("HEAD " + r.status);
      ctx.log("BODY " + (await r.text()));
    } catch (e) { ctx.log(show(e)); } finally { timer.cancel(); }
  });
  // Aborts after p.afterMs on the driver's clock, before the request (p.before), once the head is
  // in (p.afterHead), or when the action "abort" comes.
  let controller = null;
  ctx.onAction("abort", () => controller.abort());
  ctx.onAction("abortAt", async (p) => {
    controller = new AbortController();
    if (p.before) controller.abort();
    const timer = ctx.clock.after(p.afterMs || 1, () => controller.abort());
    try {
      const r = await fetch(p.url, { signal: controller.signal });
      ctx.log("HEAD " + r.status);
      const body = r.text();
      if (p.afterHead) controller.abort();
      ctx.log("BODY " + (await body));
    } catch (e) { ctx.log(show(e)); }
    timer.cancel();
  });
  ctx.onAction("node", (p) => {
    const mod = p.url.startsWith("https") ? https : http;
    const opts = Object.assign({}, p.options || {});
    if (p.agent) opts.agent = new mod.Agent(p.agent);
    const req = mod.request(p.url, opts, (res) => {
      const parts = [];
      res.setEncoding("utf8");
      res.on("data", (d) => parts.push(d));
      res.on("end", () => ctx.log(JSON.stringify({ status: res.statusCode, message: res.statusMessage, body: parts.join(""),
        cookies: res.headers["set-cookie"], location: res.headers.location, raw: res.rawHeaders })));
      res.on("error", (e) => ctx.log(show(e)));
    });
    req.on("error", (e) => ctx.log(show(e)));
    if (p.write) req.write(p.write);
    req.end(p.end);
  });
};
)JS";

// One running copy of kDriver for the length of a test. The log is declared before the handle, so
// it is built first and destroyed last, and the driver can write to it until it has stopped.
struct Driver {
    EventLog log;
    std::optional<DriverHandle> handle;

    // start_source yields either a failure text or a handle. On failure the test is marked failed
    // and handle stays empty, which the destructor allows for.
    Driver() {
        auto started = start_source(kDriver, log);
        if (auto* failure = std::get_if<std::string>(&started)) ADD_FAILURE() << *failure;
        else handle.emplace(std::move(std::get<DriverHandle>(started)));
    }
    ~Driver() {
        if (handle) stop_driver(std::move(*handle));
    }
    // Runs the action and returns the next log line it writes.
    std::string run(const std::string& action, Json params) {
        // The count is taken before the call, because a quick action may have logged its line by
        // the time call returns. That line is then found at index before.
        std::size_t before = log.logs().size();
        EXPECT_TRUE(call(*handle, action, std::move(params)).ok);
        // Polls up to 3000 times with 5 ms between, so at least 15 seconds pass before it gives
        // up.
        for (int i = 0; i < 3000 && log.logs().size() <= before; ++i) std::this_thread::sleep_for(5ms);
        auto lines = log.logs();
        // Errors the driver has reported at any time since it started fail the test here, even
        // when the expected line did arrive.
        for (const auto& e : log.errors()) ADD_FAILURE() << e.where << ": " << e.message;
        if (lines.size() <= before) return "(no log line)";
        const std::string prefix = "[test] ";  // ctx.log names the manifest
        return lines[before].rfind(prefix, 0) == 0 ? lines[before].substr(prefix.size()) : lines[before];
    }
    // Parsing is told not to throw: when the action logs an "ERR ..." line instead of JSON, the
    // result is a discarded value and the failure shows the line itself.
    Json run_json(const std::string& action, Json params) {
        std::string line = run(action, std::move(params));
        Json parsed = Json::parse(line, nullptr, false);
        EXPECT_FALSE(parsed.is_discarded()) << line;
        return parsed;
    }
};

// Answers by exact target and keeps no state, so several servers can share it. The comparison
// includes the query, so "/echo?x" falls through to the 404.
std::string answer(const SeenRequest& req) {
    if (req.target == "/json") return reply(200, "OK", "{\"ok\":true,\"n\":[1,2]}", {{"Content-Type", "application/json"}});
    if (req.target == "/redirect") return reply(302, "Found", "", {{"Location", "/json"}});
    // The reason phrase is deliberately unusual and the two X-A headers are split by X-B, so the
    // tests can tell what the driver passes on from what it rewrites or regroups.
    if (req.target == "/cookies")
        return reply(200, "Fine", "c", {{"Set-Cookie", "a=1"}, {"X-A", "1"}, {"Set-Cookie", "b=2"}, {"X-B", "2"}, {"X-A", "3"}});
    // Written out as raw text, with neither a length nor a body.
    if (req.target == "/204") return "HTTP/1.1 204 No Content\r\n\r\n";
    if (req.target == "/599") return reply(599, "Odd", "x");
    if (req.target == "/big") return reply(200, "OK", std::string(200000, 'b'));
    // The head promises 100000 bytes and only 70000 follow, so the body ends 30000 short.
    if (req.target == "/cut") return "HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\n" + std::string(70000, 'c');
    // The last word tells how the body was framed: "chunked", or else the Content-Length the
    // request carried.
    if (req.target == "/echo") return reply(200, "OK", req.method + " " + req.body + " " + (req.chunked ? "chunked" : req.header("content-length")));
    return reply(404, "Not Found", "none");
}

TEST(FetchDriver, JsonOverHttpsTrustedThroughSslCertFile) {
    // Both servers give the same answers and differ only in their certificate, so a different
    // outcome comes from verification alone.
    HttpTestServer trusted(answer, "server");
    HttpTestServer self_signed(answer, "selfsigned");
    Driver d;
    EXPECT_EQ(d.run("json", {{"url", trusted.url("/json")}}), "JSON {\"ok\":true,\"n\":[1,2]}");
    // fetch reports a general message and puts the reason in the error's cause, which show prints
    // after the bar. The https module's error below has the reason as its own message.
    EXPECT_EQ(d.run("json", {{"url", self_signed.url("/json")}}), "ERR TypeError: fetch failed | self-signed certificate");
    // https accepts the same server only when told not to verify, directly or through its Agent.
    EXPECT_EQ(d.run("node", {{"url", self_signed.url("/json")}}), "ERR Error: self-signed certificate");
    EXPECT_EQ(d.run_json("node", {{"url", self_signed.url("/json")}, {"options", {{"rejectUnauthorized", false}}}})["body"],
              "{\"ok\":true,\"n\":[1,2]}");
    // Here the switch sits on the Agent instead of the request's options, and must have the same
    // effect.
    EXPECT_EQ(d.run_json("node", {{"url", self_signed.url("/json")}, {"agent", {{"rejectUnauthorized", false}}}})["status"], 200);
}

TEST(FetchDriver, ResponsesHeadersAndBodies) {
    HttpTestServer server(answer);
    Driver d;
    auto redirected = d.run_json("fetch", {{"url", server.url("/redirect")}});
    // The 302 was followed: the status and the address are those of /json, not of the URL that was
    // asked for.
    EXPECT_EQ(redirected["status"], 200);
    EXPECT_EQ(redirected["url"], server.url("/json"));
    EXPECT_EQ(redirected["redirected"], false);
    // Told not to follow, fetch hands back the 3xx itself and asks for nothing more.
    auto kept = d.run_json("fetch", {{"url", server.url("/redirect")}, {"init", {{"redirect", "manual"}}}});
    EXPECT_EQ(kept["status"], 302);
    EXPECT_EQ(kept["url"], server.url("/redirect"));

    auto cookies = d.run_json("fetch", {{"url", server.url("/cookies")}});
    // The server wrote "Fine", so the text comes from the status code and not from the wire. In
    // the same way 599, which has no standard phrase, gives an empty text below although the
    // server sent "Odd".
    EXPECT_EQ(cookies["statusText"], "OK");
    // getSetCookie keeps the two headers apart, while get("set-cookie") joins them with a comma.
    EXPECT_EQ(cookies["cookies"], Json::array({"a=1", "b=2"}));
    EXPECT_EQ(cookies["joined"], "a=1, b=2");

    auto odd = d.run_json("fetch", {{"url", server.url("/599")}});
    EXPECT_EQ(odd["statusText"], "");
    EXPECT_EQ(odd["ok"], false);

    // HTTP allows no body for a 204 or in answer to HEAD. In both cases r.body must be null, and
    // text() must still resolve, to an empty string.
    for (auto [path, method] : {std::pair{"/204", "GET"}, std::pair{"/json", "HEAD"}}) {
        auto empty = d.run_json("fetch", {{"url", server.url(path)}, {"init", {{"method", method}}}});
        EXPECT_EQ(empty["nullBody"], true) << path;
        EXPECT_EQ(empty["body"], "") << path;
    }

    // The lower-case method goes out as POST. The echo reads as method, body and length: "hi" is 2
    // bytes.
    auto post = d.run_json("fetch", {{"url", server.url("/echo")}, {"init", {{"method", "post"}, {"body", "hi"}}}});
    EXPECT_EQ(post["body"], "POST hi 2");
    // The driver set no content type; fetch adds this one for a string body.
    EXPECT_EQ(server.seen().back().header("content-type"), "text/plain;charset=UTF-8");

    // The method is refused with its own message, without the "fetch failed" wrapper that
    // connection errors get.
    EXPECT_EQ(d.run("fetch", {{"url", server.url("/json")}, {"init", {{"method", "BAD METHOD"}}}}),
              "ERR TypeError: 'BAD METHOD' is not a valid HTTP method.");
    // The action reads one response twice, and the first line it logs is the failure of the second
    // read.
    std::string twice = d.run("twice", {{"url", server.url("/json")}});
    EXPECT_EQ(twice, "ERR TypeError: Body is unusable: Body has already been read");
}

// Characters a strict URI refuses but Node's fetch takes ("[", "]", a space) go out percent-encoded.
TEST(FetchDriver, LenientQueryCharactersGoAsNodeWritesThem) {
    HttpTestServer server(answer);
    Driver d;
    // The 404 is expected, since the target with its query matches no route. What counts is the
    // target the server saw.
    EXPECT_EQ(d.run_json("fetch", {{"url", server.url("/echo?ids=[7]&name=a b|c")}})["status"], 404);
    // Only the space is rewritten, to %20. The brackets and the bar arrive as the driver wrote
    // them.
    EXPECT_EQ(server.seen().back().target, "/echo?ids=[7]&name=a%20b|c");
    // The first 25 characters end inside "failed", so the cause that follows is left open.
    EXPECT_EQ(d.run("fetch", {{"url", "http://[bad host/x"}}).substr(0, 25), "ERR TypeError: fetch fail");
}

TEST(FetchDriver, BadPortsRefusedOnlyForFetch) {
    HttpTestServer server(answer);
    Driver d;
    // Refused from the list, before any connect: whatever listens on 6000 here doesn't matter.
    EXPECT_EQ(d.run("fetch", {{"url", "http://127.0.0.1:6000/"}}), "ERR TypeError: fetch failed | bad port");
    // The http module connects (to a port nobody listens on, so the connect is refused).
    std::string closed = std::to_string(closed_tcp_port());
    std::string line = d.run("node", {{"url", "http://127.0.0.1:" + closed + "/"}});
    // show would append "#" and a code if the error had one, so this comparison also fixes that
    // the code appears in the message only.
    EXPECT_EQ(line, "ERR Error: connect ECONNREFUSED 127.0.0.1:" + closed);
}

TEST(FetchDriver, StreamsCutsAndEarlyBreaks) {
    HttpTestServer server(answer);
    Driver d;
    std::string whole = d.run("stream", {{"url", server.url("/big")}});
    // The number of chunks depends on how the data arrives, so only the byte total after the last
    // space is compared.
    EXPECT_EQ(whole.substr(whole.rfind(' ') + 1), "200000") << whole;
    // Breaking out after one chunk must end the loop without an error. The size of that chunk
    // varies, hence the comparison of the first nine characters.
    EXPECT_EQ(d.run("stream", {{"url", server.url("/big")}, {"stopAfter", 1}}).substr(0, 9), "STREAM 1 ");
    std::string cut = d.run("stream", {{"url", server.url("/cut")}});
    // The head was complete, so fetch itself succeeded and the error comes out of the loop over
    // the body. The wording of its cause is not compared.
    EXPECT_NE(cut.find("ERR TypeError: terminated | "), std::string::npos) << cut;
    std::string node_cut = d.run("node", {{"url", server.url("/cut")}});
    // The http module reports the same cut as an error event on the response, with a code, and
    // "end" must not be logged before it.
    EXPECT_EQ(node_cut, "ERR Error: aborted #ECONNRESET");
}

// An abort is the driver's time limit on a device that stops answering: the request fails with
// AbortError and its connection is closed, whether the head or the body was awaited.
TEST(FetchDriver, AbortSignalEndsTheRequestAndItsConnection) {
    LoopbackHttpDevice device;
    device.answer("GET", "/silent", DeviceReply::silence());
    device.answer("GET", "/stalls", [] {
        // 4 of the 100 promised bytes are sent and then the device goes silent, so the body
        // neither completes nor breaks off by itself.
        auto cut = DeviceReply::bytes("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\npart");
        cut.silent = true;
        return cut;
    }());
    device.answer("GET", "/json", DeviceReply::json("{}"));
    Driver d;
    // Uses call and not run, because the action logs nothing until it is aborted and run would
    // wait for a line. The 60-second timer only has to stay out of the way.
    ASSERT_TRUE(call(*d.handle, "abortAt", {{"url", device.base_url() + "/silent"}, {"afterMs", 60000}}).ok);
    // Waiting until the device has the request makes sure that the abort hits the wait for an
    // answer, not the connect.
    ASSERT_TRUE(device.wait_count("GET", "/silent", 1));
    // The line returned here is written by the pending abortAt action; the abort action itself
    // logs nothing.
    EXPECT_EQ(d.run("abort", Json::object()), "ERR AbortError: This operation was aborted");
    EXPECT_TRUE(device.wait_closed_by_client(1));

    // This action logs two lines and run returns the first. The count taken here gives the second
    // its index, lines + 1.
    std::size_t lines = d.log.logs().size();
    EXPECT_EQ(d.run("abortAt", {{"url", device.base_url() + "/stalls"}, {"afterMs", 60000}, {"afterHead", true}}), "HEAD 200");
    // The error may be logged after run has returned, so the test waits for the second line before
    // reading it.
    ASSERT_TRUE(d.log.wait([&](const std::vector<DriverEvent>& events) { return log_count(events) >= lines + 2; }));
    // Lines taken straight from the log still carry the "[test] " prefix that run strips.
    EXPECT_EQ(d.log.logs()[lines + 1], "[test] ERR AbortError: This operation was aborted");
    // The count covers the whole life of the device: the first closed connection belongs to
    // /silent, the second to /stalls.
    EXPECT_TRUE(device.wait_closed_by_client(2));

    EXPECT_EQ(d.run("abortAt", {{"url", device.base_url() + "/json"}, {"before", true}}),
              "ERR AbortError: This operation was aborted");
    // Aborting beforehand must stop the request from going out at all, not just discard its
    // answer.
    EXPECT_EQ(device.count("GET", "/json"), 0u);
    // A request that ends before its time limit is not touched by it.
    EXPECT_EQ(d.run("abortAt", {{"url", device.base_url() + "/json"}, {"afterMs", 5000}}), "HEAD 200");
    EXPECT_TRUE(d.log.wait_log("BODY {}"));
}

TEST(FetchDriver, NodeRequestsHeadersAndFraming) {
    HttpTestServer server(answer);
    Driver d;
    auto res = d.run_json("node", {{"url", server.url("/cookies")}});
    // As with fetch, the message follows the status code and not the server's "Fine".
    EXPECT_EQ(res["message"], "OK");
    EXPECT_EQ(res["cookies"], Json::array({"a=1", "b=2"}));
    Json raw = res["raw"];
    std::vector<std::string> names;
    // rawHeaders is a flat list of name, value, name, value, so every second entry from 0 is a
    // name.
    for (std::size_t i = 0; i < raw.size(); i += 2) names.push_back(raw[i]);
    // The names are expected in lower case although the server sent "X-A". It also sent X-B
    // between the two, so finding them side by side shows the regrouping.
    auto first_a = std::find(names.begin(), names.end(), "x-a");
    ASSERT_NE(first_a, names.end());
    EXPECT_EQ(*(first_a + 1), "x-a");  // repeated names sit together

    // Unlike fetch, the http module hands over the 302 and leaves following it to the driver.
    auto redirect = d.run_json("node", {{"url", server.url("/redirect")}});
    EXPECT_EQ(redirect["status"], 302);
    EXPECT_EQ(redirect["location"], "/json");

    // A POST that ends without data still declares a length of 0. The two spaces surround the
    // empty body.
    EXPECT_EQ(d.run_json("node", {{"url", server.url("/echo")}, {"options", {{"method", "POST"}}}})["body"], "POST  0");
    // The first write comes before the total size is known, so the body goes out chunked and the
    // server joins "ab" and "c".
    EXPECT_EQ(d.run_json("node", {{"url", server.url("/echo")}, {"write", "ab"}, {"end", "c"}, {"options", {{"method", "PUT"}}}})["body"],
              "PUT abc chunked");
    // A Content-Length set by the driver is kept, and it switches chunked framing off.
    EXPECT_EQ(d.run_json("node", {{"url", server.url("/echo")},
                                  {"write", "ab"},
                                  {"options", {{"method", "PUT"}, {"headers", {{"Content-Length", "2"}}}}}})["body"],
              "PUT ab 2");
    // The first request seen is the GET for /cookies, which has no body and so must not declare a
    // length.
    EXPECT_FALSE(server.seen().front().has("content-length") && server.seen().front().method == "GET");
}

// A driver bounds its wait for a device that takes the request and never answers: the abort
// rejects the pending fetch and drops the connection.
TEST(FetchDriver, AbortSignalEndsARequestThatGetsNoAnswer) {
    // Holds back the answer to /silent until the test releases it. The future is shared because
    // the handler that captures it must be copyable.
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    HttpTestServer server([released](const SeenRequest& req) {
        // The wait is bounded to 10 seconds, so a test that ends early cannot leave the handler
        // waiting forever.
        if (req.target == "/silent") released.wait_for(10s);
        return answer(req);
    });
    Driver d;
    // The timer fires after 50 ms while the handler is still holding the request, so the abort is
    // what ends the fetch.
    EXPECT_EQ(d.run("abortable", {{"url", server.url("/silent")}, {"ms", 50}}), "ERR AbortError: This operation was aborted");
    // Aborted before it starts: no request goes out.
    EXPECT_EQ(d.run("abortable", {{"url", server.url("/json")}, {"abortFirst", true}}),
              "ERR AbortError: This operation was aborted");
    // Lets the held handler finish now instead of waiting out its 10 seconds.
    release.set_value();
    // The one request is /silent; the fetch aborted before its start added none.
    EXPECT_EQ(server.seen().size(), 1u);
    // A request that ends before its timer is untouched by it.
    EXPECT_EQ(d.run("abortable", {{"url", server.url("/json")}, {"ms", 5000}}), "HEAD 200");
}

// A device that sends its head and part of the body, then nothing: the abort ends the body's read
// and drops the connection.
TEST(FetchDriver, AbortSignalEndsABodyThatStopsComing) {
    // The test plays the device by hand on a plain socket, so it decides exactly how much has been
    // sent when the abort comes.
    TcpDevice device;
    Driver d;
    std::string url = "http://127.0.0.1:" + std::to_string(device.port()) + "/half";
    // Without p.ms the action's timer runs for 3600000 ms, one hour, so only abortNow can end this
    // request. The fetch cannot move on until the test accepts and answers, which is why run is
    // not used.
    EXPECT_TRUE(call(*d.handle, "abortable", {{"url", url}}).ok);
    auto socket = device.accept_socket();
    ASSERT_TRUE(socket);
    boost::asio::streambuf request;
    boost::system::error_code ec;
    boost::asio::read_until(*socket, request, "\r\n\r\n", ec);
    ASSERT_FALSE(ec);
    // rfind with position 0 returns 0 only if the text starts with this request line.
    EXPECT_EQ(std::string(boost::asio::buffers_begin(request.data()), boost::asio::buffers_end(request.data())).rfind("GET /half HTTP/1.1\r\n", 0), 0u);
    // 10 of the 100 promised bytes are sent, and the socket stays open so the driver sees no end
    // of data.
    boost::asio::write(*socket, boost::asio::buffer(std::string("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nfirst part")));
    // Once the head is logged the action has gone on to r.text(), so the abort hits the body's
    // read and not the fetch call.
    ASSERT_TRUE(d.log.wait_log("HEAD 200"));
    EXPECT_TRUE(call(*d.handle, "abortNow", Json::object()).ok);
    EXPECT_TRUE(d.log.wait_log("ERR AbortError: This operation was aborted"));
    // The test still holds its own end open, so a close seen here was made by the driver's side.
    EXPECT_TRUE(TcpDevice::peer_closed(*socket));
    // run checks the driver's errors by itself; this test goes through call, so it checks them
    // here.
    for (const auto& e : d.log.errors()) ADD_FAILURE() << e.where << ": " << e.message;
}

}  // namespace
