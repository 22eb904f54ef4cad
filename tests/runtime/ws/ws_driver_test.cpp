// The WebSocket global of the driver prelude, end to end: a test driver against scripted
// servers on loopback.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "tests/runtime/host/driver_support.hpp"
#include "tests/runtime/ws/scripted_peer.hpp"

namespace vorn {
namespace {

using namespace vorn::test;

// Runs a driver script that opens WebSockets on request and logs what it sees, then checks those
// log lines in order. A test sends the script a command with call, the script's socket talks to a
// scripted peer, and the outcome comes back through the event log. The command returning ok does
// not mean the connection is done, so tests wait on the log before comparing. The log is declared
// before the handle and so outlives it, also when a test leaves early.
class WsDriver : public ::testing::Test {
protected:
    void SetUp() override {
        auto started = start_source(fixture_text("ws/driver.js"), log);
        ASSERT_TRUE(std::holds_alternative<DriverHandle>(started)) << std::get<std::string>(started);
        handle.emplace(std::move(std::get<DriverHandle>(started)));
    }
    void TearDown() override {
        // The handle is empty when the start failed, and then there is nothing to stop.
        if (handle) stop_driver(std::move(*handle));
    }
    bool wait_log(const std::string& line) {
        return log.wait([&](const std::vector<DriverEvent>& events) {
            for (auto& e : events)
                if (auto* l = std::get_if<DriverLogEvent>(&e); l && l->text == "[test] " + line) return true;
            return false;
        });
    }
    std::vector<std::string> lines() {
        std::vector<std::string> out;
        // Cuts the prefix off, so "[test] open v2 1" becomes "open v2 1": the bracket is found at
        // 5 and the text starts at 7.
        for (auto& l : log.logs()) out.push_back(l.substr(l.find("] ") + 2));
        return out;
    }

    EventLog log;
    std::optional<DriverHandle> handle;
};

TEST_F(WsDriver, ExchangesMessagesAndSeesTheServersCloseCode) {
    ScriptedPeer peer([](tcp::socket& socket) {
        websocket::stream<tcp::socket&> ws(socket);
        ws.set_option(websocket::stream_base::decorator(
            [](websocket::response_type& res) { res.set(beast::http::field::sec_websocket_protocol, "v2"); }));
        ws.accept();
        beast::flat_buffer buffer;
        for (int i = 0; i < 3; ++i) {
            buffer.clear();
            ws.read(buffer);
            ws.binary(!ws.got_text());
            ws.write(buffer.data());
        }
        ws.close(websocket::close_reason(static_cast<websocket::close_code>(4000), "bye"));
        drain(ws);
    });
    // The URL is given as http on purpose; the first expected line shows it turned into ws.
    auto url = "http://127.0.0.1:" + std::to_string(peer.port()) + "/x";
    ASSERT_TRUE(call(*handle, "open", Json{{"url", url}, {"protocols", {"v1", "v2"}}, {"exchange", true}}).ok);
    // The close line is the last one expected, so once it is there the full list can be compared.
    ASSERT_TRUE(wait_log("close 4000 bye 3")) << ::testing::PrintToString(lines());
    EXPECT_EQ(lines(), (std::vector<std::string>{"url ws://127.0.0.1:" + std::to_string(peer.port()) + "/x 0", "open v2 1",
                                                 "sent ok", "message text hello", "message binary 1,2,3",
                                                 "message text 42", "close 4000 bye 3"}));
    EXPECT_TRUE(log.errors().empty());
}

TEST_F(WsDriver, RefusedUpgradeAndCloseBeforeOpen) {
    ScriptedPeer peer([](tcp::socket& s) {
        beast::flat_buffer b;
        beast::http::request<beast::http::string_body> req;
        beast::http::read(s, b, req);
        asio::write(s, asio::buffer(std::string("HTTP/1.1 401 Unauthorized\r\nContent-Length: 0\r\n\r\n")));
    });
    auto url = "ws://127.0.0.1:" + std::to_string(peer.port()) + "/";
    ASSERT_TRUE(call(*handle, "open", Json{{"url", url}}).ok);
    // The two spaces enclose an empty close reason.
    ASSERT_TRUE(wait_log("close 1006  3"));
    EXPECT_EQ(lines().at(1), "error Unexpected server response: 401");

    // A server that takes the connection but never answers the upgrade; it lets go once the client does.
    ScriptedPeer silent([](tcp::socket& s) {
        char buffer[1024];
        beast::error_code ec;
        while (!ec) s.read_some(asio::buffer(buffer), ec);
    });
    auto silent_url = "ws://127.0.0.1:" + std::to_string(silent.port()) + "/";
    ASSERT_TRUE(call(*handle, "open", Json{{"url", silent_url}}).ok);
    // Sending this early throws inside the script, which logs it as a "threw" line, so the command
    // itself still succeeds.
    ASSERT_TRUE(call(*handle, "send", Json{{"data", "x"}}).ok);
    ASSERT_TRUE(call(*handle, "close", Json::object()).ok);
    // Waiting for the close line would not do, since the first connection has already logged the
    // same text. The count is the three lines of that connection plus four from this one.
    ASSERT_TRUE(log.wait([&](const std::vector<DriverEvent>& e) { return log_count(e) >= 7; }));
    auto all = lines();
    // Skips the three lines of the first connection.
    EXPECT_EQ(std::vector<std::string>(all.begin() + 3, all.begin() + 7),
              (std::vector<std::string>{"url " + silent_url + " 0", "threw WebSocket is not open: readyState 0 (CONNECTING)",
                                        "error WebSocket was closed before the connection was established",
                                        "close 1006  3"}));
}

TEST_F(WsDriver, BadUrlsThrowSyntaxErrors) {
    ASSERT_TRUE(call(*handle, "open", Json{{"url", "ftp://host/"}}).ok);
    ASSERT_TRUE(call(*handle, "open", Json{{"url", "ws:///path"}}).ok);
    // Each refused URL gives one line and no connection is made, so two lines are the whole
    // result.
    ASSERT_TRUE(log.wait([&](const std::vector<DriverEvent>& e) { return log_count(e) >= 2; }));
    EXPECT_EQ(lines(), (std::vector<std::string>{
                           "threw SyntaxError The URL's protocol must be one of \"ws:\", \"wss:\", \"http:\", \"https:\", or \"ws+unix:\"",
                           "threw SyntaxError Invalid URL: ws:///path"}));
}

}  // namespace
}  // namespace vorn
