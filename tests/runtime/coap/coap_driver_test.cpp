// node-coap-client end to end: a test driver reads and observes resources of libcoap's example
// server over coaps:// with a pre-shared key.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "tests/runtime/coap/coap_peer.hpp"
#include "tests/runtime/host/driver_support.hpp"

namespace vorn {
namespace {

using namespace vorn::test;

// A driver script runs in the runtime, the tests trigger its actions with call(), and the script
// reports each outcome as a log line that the tests wait for and compare. SetUp starts the driver
// and TearDown stops it, and both tests share the log and the handle through the fixture. Results
// arrive later than the call that caused them, so a test has to wait for the line count before it
// reads lines().
class CoapDriver : public ::testing::Test {
protected:
    void SetUp() override {
        if (!LibcoapServer::available()) GTEST_SKIP() << "coap-server-openssl (libcoap3-bin) is not installed";
        auto started = start_source(fixture_text("coap/driver.js"), log);
        // start_source returns either a handle or an error text, and the text is printed when the
        // start fails.
        ASSERT_TRUE(std::holds_alternative<DriverHandle>(started)) << std::get<std::string>(started);
        handle.emplace(std::move(std::get<DriverHandle>(started)));
    }
    void TearDown() override {
        // TearDown also runs after a skipped or failed SetUp, when there is no handle to stop.
        if (handle) stop_driver(std::move(*handle));
    }
    std::vector<std::string> lines() {
        std::vector<std::string> out;
        // Cuts through the first "] ", so a later bracket in the message itself stays.
        for (auto& l : log.logs()) out.push_back(l.substr(l.find("] ") + 2));
        return out;
    }
    // Counts the log lines since the driver started, not new ones, so the waits within a test pass
    // a running total: 1, then 5, then 8.
    bool wait_lines(std::size_t n) {
        return log.wait([&](const std::vector<DriverEvent>& e) { return log_count(e) >= n; }, std::chrono::seconds(20));
    }

    // Declared before the handle and so destroyed after it.
    EventLog log;
    std::optional<DriverHandle> handle;
};

TEST_F(CoapDriver, ReadsAndObservesOverCoaps) {
    LibcoapServer server("gateway-key");
    auto base = "coaps://127.0.0.1:" + std::to_string(server.port());
    ASSERT_TRUE(call(*handle, "security", Json{{"host", "127.0.0.1"}, {"identity", "vorn"}, {"key", "gateway-key"}}).ok);

    // ok says that the action ran, not that the request succeeded; the refused requests further
    // down return ok as well.
    ASSERT_TRUE(call(*handle, "get", Json{{"url", base + "/"}}).ok);
    ASSERT_TRUE(wait_lines(1));
    EXPECT_EQ(lines()[0].rfind("response 2.05 true ", 0), 0u) << lines()[0];
    EXPECT_NE(lines()[0].find("This is a test server made with libcoap"), std::string::npos);

    ASSERT_TRUE(call(*handle, "observe", Json{{"url", base + "/time"}}).ok);
    // One line from the first get and four from the observation.
    ASSERT_TRUE(wait_lines(5)) << ::testing::PrintToString(lines());
    auto all = lines();
    EXPECT_EQ(std::vector<std::string>(all.begin() + 1, all.begin() + 5),
              (std::vector<std::string>{"notification 1 2.05 true", "observing", "notification 2 2.05 true", "stopped"}));

    // These three are refused for the scheme, the host without security parameters and the method.
    // Their lines are compared in the order of the calls.
    ASSERT_TRUE(call(*handle, "get", Json{{"url", "coap://127.0.0.1/x"}}).ok);
    ASSERT_TRUE(call(*handle, "get", Json{{"url", "coaps://unknown.example/x"}}).ok);
    ASSERT_TRUE(call(*handle, "get", Json{{"url", base + "/"}, {"method", "patch"}}).ok);
    ASSERT_TRUE(wait_lines(8));
    all = lines();
    EXPECT_EQ(std::vector<std::string>(all.begin() + 5, all.begin() + 8),
              (std::vector<std::string>{"rejected coap:// without DTLS is not available in vornix (coaps:// only)",
                                        "rejected No security parameters given for unknown.example (call setSecurityParams first)",
                                        "rejected Unsupported CoAP method: patch"}));
    // A rejected request is handled by the script and must not show up as a driver error.
    EXPECT_TRUE(log.errors().empty());
}

TEST_F(CoapDriver, WrongPortFailsAndResetRejectsPendingCalls) {
    // Nobody answers this port: the request waits in the handshake until reset.
    boost::asio::io_context io;
    // Port 0 lets the system choose a free port. The socket stays open and unread for the whole
    // test, so datagrams to it are taken without an answer; on a closed port the system could
    // report an error instead.
    boost::asio::ip::udp::socket silent(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
    auto url = "coaps://127.0.0.1:" + std::to_string(silent.local_endpoint().port()) + "/x";
    ASSERT_TRUE(call(*handle, "security", Json{{"host", "127.0.0.1"}, {"identity", "vorn"}, {"key", "k"}}).ok);
    ASSERT_TRUE(call(*handle, "get", Json{{"url", url}}).ok);
    // The get is still pending here, and the reset is what must settle it.
    ASSERT_TRUE(call(*handle, "reset").ok);
    ASSERT_TRUE(wait_lines(1));
    EXPECT_EQ(lines()[0], "rejected The connection was reset");
}

}  // namespace
}  // namespace vorn
