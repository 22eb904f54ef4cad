// A page of another origin on the same host (another port: the same site, so the browser sends the
// session cookie) may read nothing new and change nothing: no driver upload, no "/ws" socket.
#include <gtest/gtest.h>

#include <boost/beast/websocket.hpp>

#include "tests/server/core/whole_server.hpp"
#include "tests/server/main/instances_fixture.hpp"

namespace vorn {
namespace {

namespace fs = std::filesystem;
namespace websocket = boost::beast::websocket;
using test::Reply;
using test::WholeServer;
using verb = boost::beast::http::verb;

// Members are initialised in the order they are declared, and that order matters: `folder` needs
// `temp`, and `env` needs `folder`. The tests construct their server in the test body, after SetUp
// has put the drivers in place.
class CrossSite : public ::testing::Test {
protected:
    test::TempDir temp{"vorn-cross-site-"};
    fs::path folder = temp.path();
    test::EnvOverride env = test::whole_server_environment(folder);

    void SetUp() override {
        // The fixtures are copied so that uploads and deletions work on a private folder and not
        // on the shared originals.
        fs::copy(test::instance_fixtures() / "drivers", folder / "drivers", fs::copy_options::recursive);
    }

    // The manifest travels as a string of JSON inside the JSON body, hence the inner `dump()`. The
    // id stands in both places.
    static Json driver(const std::string& id) {
        Json manifest = {{"id", id}, {"displayName", "Uploaded " + id}, {"category", "light"}};
        return Json{{"driverId", id}, {"manifestJson", manifest.dump()}, {"driverJs", "export default {};"}};
    }

    // The status of a "/ws" upgrade with these extra headers (101 when the socket opened).
    static unsigned upgrade_status(WholeServer& server, const std::vector<std::pair<std::string, std::string>>& headers,
                                   const std::string& target = "/ws") {
        boost::asio::io_context io;
        websocket::stream<boost::beast::tcp_stream> ws(io);
        ws.next_layer().connect({boost::asio::ip::make_address("127.0.0.1"), server.port()});
        // The decorator runs on the handshake request after Beast has filled in its own fields.
        // `set` replaces a field of the same name, so a header passed in wins over the default.
        ws.set_option(websocket::stream_base::decorator([&](websocket::request_type& req) {
            req.set(boost::beast::http::field::cookie, server.cookie());
            for (auto& [name, value] : headers) req.set(name, value);
        }));
        websocket::response_type res;
        // With an error code the handshake doesn't throw when the server declines the upgrade.
        // `res` still receives the server's answer, so a refusal can be read as its status, such
        // as 403.
        boost::beast::error_code ec;
        ws.handshake(res, "127.0.0.1:" + std::to_string(server.port()), target, ec);
        return res.result_int();
    }
};

TEST_F(CrossSite, AForeignOriginChangesNothingAndOpensNoSocket) {
    WholeServer server(folder);
    const std::string own = "http://127.0.0.1:" + std::to_string(server.port());
    const std::string host = "127.0.0.1:" + std::to_string(server.port());
    // Nothing has to listen on this port, since an Origin is only text in the request. A
    // neighbouring port is taken, 39999 for a server on 40000, and the special case for port 1
    // avoids port 0.
    const std::string other_port = "http://127.0.0.1:" + std::to_string(server.port() == 1 ? 2 : server.port() - 1);
    struct Case {
        std::string id;
        std::vector<std::pair<std::string, std::string>> headers;
        unsigned status;
    };
    const Case cases[] = {
        {"no-origin", {}, 200},
        {"same-origin", {{"Origin", own}}, 200},
        {"same-origin-proxied", {{"Origin", "https://home.example"}, {"Host", "HOME.example"}}, 200},
        {"other-port", {{"Origin", other_port}}, 403},
        {"other-host", {{"Origin", "http://localhost:" + std::to_string(server.port())}}, 403},
        {"opaque", {{"Origin", "null"}}, 403},
        {"proxy-other-port", {{"Origin", "https://home.example:8443"}, {"Host", "home.example"}}, 403},
    };
    for (auto& c : cases) {
        // A browser's Host names the port it reached.
        std::vector<std::pair<std::string, std::string>> headers{{"Host", host}};
        // The case's headers follow the default Host, so a case with its own Host names it last.
        headers.insert(headers.end(), c.headers.begin(), c.headers.end());
        Reply r = server.call(verb::post, "/api/drivers", driver(c.id), headers);
        EXPECT_EQ(r.status, c.status) << c.id << ": " << r.body;
        // The id differs from case to case, so the driver's folder on disk tells whether this very
        // request wrote something, whatever its answer said.
        EXPECT_EQ(fs::exists(folder / "drivers" / c.id), c.status == 200) << c.id;
        if (c.status == 403) {
            EXPECT_EQ(r.body, R"({"error":"Refused: the request comes from a page of another site"})");
        }
    }
    // Deleting and editing are changes too; reading is not.
    EXPECT_EQ(server.call(verb::delete_, "/api/drivers/no-origin", nullptr, {{"Host", host}, {"Origin", other_port}}).status, 403u);
    // This is the driver stored by the first case, so its presence shows that the refused delete
    // removed nothing.
    EXPECT_TRUE(fs::exists(folder / "drivers" / "no-origin"));
    EXPECT_EQ(server.call(verb::put, "/api/bindings", Json::object(), {{"Host", host}, {"Origin", other_port}}).status, 403u);
    EXPECT_EQ(server.call(verb::get, "/api/drivers", nullptr, {{"Host", host}, {"Origin", other_port}}).status, 200u);
    // Signing in from another site is refused too.
    Reply login = test::request(server.port(), verb::post, "/api/login",
                                Json{{"username", "admin"}, {"password", test::WHOLE_SERVER_PASSWORD}}.dump(),
                                {{"Content-Type", "application/json"}, {"Host", host}, {"Origin", other_port}});
    // The name and password are the server's own, so the refusal is a matter of the Origin and not
    // of the credentials.
    EXPECT_EQ(login.status, 403u);

    // Browsers don't apply the same-origin policy to WebSocket connections, so the server has to
    // check the Origin at the upgrade. The session cookie goes with each of these attempts and is
    // not enough by itself.
    EXPECT_EQ(upgrade_status(server, {}), 101u);
    EXPECT_EQ(upgrade_status(server, {{"Origin", own}}), 101u);
    EXPECT_EQ(upgrade_status(server, {{"Origin", other_port}}), 403u);
    EXPECT_EQ(upgrade_status(server, {{"Origin", "null"}}), 403u);
    // The camera socket follows the same rule as "/ws".
    EXPECT_EQ(upgrade_status(server, {{"Origin", other_port}}, "/camera-ws?id=cam-1"), 403u);
}

// A no-cors fetch or a form may send text/plain or form data without asking first: the JSON routes
// take JSON only. The attachment upload takes any file, and the bindings' generator ignores its body.
TEST_F(CrossSite, JsonRoutesTakeOnlyJson) {
    WholeServer server(folder);
    // The body is a valid driver and no Origin is sent, which leaves the content type as the only
    // ground for a refusal.
    const std::string body = driver("plain").dump();
    // The last type begins with "application/json" but is a different type, so comparing only the
    // start of the text would wrongly let it in.
    for (std::string type : {"text/plain", "text/plain;charset=UTF-8", "application/x-www-form-urlencoded",
                             "multipart/form-data; boundary=x", "application/jsonx"}) {
        Reply r = test::request(server.port(), verb::post, "/api/drivers", body,
                                {{"Cookie", server.cookie()}, {"Content-Type", type}});
        EXPECT_EQ(r.status, 415u) << type;
        EXPECT_EQ(r.body, "Expected request with `Content-Type: application/json`") << type;
    }
    // One check after the loop is enough, because the five requests carry the same id.
    EXPECT_FALSE(fs::exists(folder / "drivers" / "plain"));
    // Case and parameters such as the charset don't matter, and a "+json" suffix counts as JSON.
    // The same driver is posted three times, so uploading an id that already exists must also
    // answer 200.
    for (std::string type : {"application/json", "Application/JSON; charset=utf-8", "application/vnd.x+json"}) {
        Reply r = test::request(server.port(), verb::post, "/api/drivers", body,
                                {{"Cookie", server.cookie()}, {"Content-Type", type}});
        EXPECT_EQ(r.status, 200u) << type << ": " << r.body;
    }
    // A script that names no type still works.
    EXPECT_EQ(test::request(server.port(), verb::post, "/api/drivers", driver("untyped").dump(), {{"Cookie", server.cookie()}}).status,
              200u);
    // These two routes must stay outside the JSON rule: the same text/plain type that gets 415
    // above is accepted here.
    EXPECT_EQ(test::request(server.port(), verb::post, "/api/comm-file?name=a.txt", "hello",
                            {{"Cookie", server.cookie()}, {"Content-Type", "text/plain"}})
                  .status,
              200u);
    EXPECT_EQ(test::request(server.port(), verb::post, "/api/bindings/auto-generate", "ignored",
                            {{"Cookie", server.cookie()}, {"Content-Type", "text/plain"}})
                  .status,
              200u);
}

}  // namespace
}  // namespace vorn
