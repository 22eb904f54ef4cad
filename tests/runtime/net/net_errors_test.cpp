// Node-style codes and messages for network failures, checked against real loopback failures
// where the platform can produce them.
#include <gtest/gtest.h>

#include <boost/asio.hpp>

#include "runtime/net_errors.hpp"

namespace vorn {
namespace {

namespace asio = boost::asio;
using boost::system::error_code;
using tcp = asio::ip::tcp;

// Puts a plain errno number in the system category, the one that operating system failures carry,
// so the tables can be tested without provoking each failure.
error_code errno_code(int value) { return error_code(value, boost::system::system_category()); }

// A port on loopback that nobody listens on: bind one, read its number, close it.
unsigned short closed_port() {
    asio::io_context io;
    // Port 0 lets the system pick a free port. The acceptor closes in its destructor on return,
    // after the port number has been read.
    tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    return acceptor.local_endpoint().port();
}

TEST(NetErrors, RealRefusedConnectIsEconnrefused) {
    asio::io_context io;
    tcp::socket socket(io);
    error_code ec;
    // The argument closed_port() is evaluated before the connect starts, so the listener is
    // already gone. The overload with ec stores the failure instead of throwing it.
    socket.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), closed_port()), ec);
    ASSERT_TRUE(ec);
    EXPECT_STREQ(net_error_code(ec), "ECONNREFUSED");
    EXPECT_STREQ(io_error_code(ec), "ECONNREFUSED");
}

TEST(NetErrors, RealLookupFailureIsEnotfound) {
    asio::io_context io;
    tcp::resolver resolver(io);
    error_code ec;
    // The .invalid top-level domain is reserved and never delegated, so the lookup has no real
    // host to find.
    resolver.resolve("no-such-host.invalid", "80", ec);
    ASSERT_TRUE(ec);
    EXPECT_STREQ(net_error_code(ec), "ENOTFOUND");
}

// The same errno goes through both functions, with EIO as the answer for a code that a table does
// not name. ECONNRESET keeps its name for streams but gives EIO for datagrams, EACCES does the
// reverse, and ENOMEM is EIO in both.
TEST(NetErrors, StreamAndDatagramTablesDiffer) {
    struct Row {
        int err;
        const char* stream;
        const char* datagram;
    };
    const Row rows[] = {
        {ECONNREFUSED, "ECONNREFUSED", "ECONNREFUSED"}, {ECONNRESET, "ECONNRESET", "EIO"},
        {EHOSTUNREACH, "EHOSTUNREACH", "EHOSTUNREACH"}, {ENETUNREACH, "ENETUNREACH", "ENETUNREACH"},
        {EADDRNOTAVAIL, "EADDRNOTAVAIL", "EADDRNOTAVAIL"}, {EPIPE, "EPIPE", "EIO"},
        {ETIMEDOUT, "ETIMEDOUT", "EIO"}, {EACCES, "EIO", "EACCES"},
        {EADDRINUSE, "EIO", "EADDRINUSE"}, {EINVAL, "EIO", "EINVAL"},
        {ENOMEM, "EIO", "EIO"},
    };
    for (const auto& row : rows) {
        EXPECT_STREQ(net_error_code(errno_code(row.err)), row.stream) << row.err;
        EXPECT_STREQ(io_error_code(errno_code(row.err)), row.datagram) << row.err;
    }
    // End of file is an asio code outside the system category, with no errno behind it, so it
    // takes the fallback.
    EXPECT_STREQ(net_error_code(asio::error::eof), "EIO");
}

TEST(NetErrors, LookupWordingInTextGivesEnotfound) {
    // This code by itself leads to EIO, as the last check shows, so ENOTFOUND in the first two can
    // come only from the wording of the text.
    error_code other(asio::error::operation_not_supported);
    EXPECT_STREQ(net_error_code(other, "failed to lookup address information: x"), "ENOTFOUND");
    EXPECT_STREQ(net_error_code(other, "nodename nor servname provided"), "ENOTFOUND");
    EXPECT_STREQ(net_error_code(other, "something else"), "EIO");
}

TEST(NetErrors, TlsMessages) {
    struct Row {
        const char* text;
        std::string message;
    };
    // Known wordings are replaced by Node's text, a hostname mismatch keeps the original text in
    // parentheses, and an unrecognised text such as "handshake failure" comes back unchanged.
    const Row rows[] = {
        {"self-signed certificate", "self-signed certificate"},
        {"certificate verify failed: unable to get local issuer certificate", "unable to verify the first certificate"},
        // Order of the checks: unknown issuer wins over an expired certificate.
        {"unable to get local issuer certificate; certificate has expired", "unable to verify the first certificate"},
        {"certificate verify failed: hostname mismatch",
         "Hostname/IP does not match certificate's altnames (certificate verify failed: hostname mismatch)"},
        {"certificate verify failed: certificate has expired", "certificate has expired"},
        {"handshake failure", "handshake failure"},
    };
    for (const auto& row : rows) EXPECT_EQ(tls_error_message(row.text), row.message) << row.text;
}

TEST(NetErrors, HttpFailureMessages) {
    // The outer error has only text; the errno sits in the second cause, so the causes have to be
    // searched for it.
    HttpClientFailure refused{{"error sending request", std::nullopt},
                              {{"client error (Connect)", std::nullopt}, {"tcp connect error", errno_code(ECONNREFUSED)}},
                              "http://127.0.0.1:8123/x",
                              true,
                              false};
    EXPECT_EQ(node_error_message(refused), "connect ECONNREFUSED 127.0.0.1:8123");

    // A copy, so that only the connecting flag and the errno differ. Outside the connect phase the
    // message starts with "read" and names no address.
    HttpClientFailure reset = refused;
    reset.connecting = false;
    reset.causes[1].io = errno_code(ECONNRESET);
    EXPECT_EQ(node_error_message(reset), "read ECONNRESET");

    // No cause carries an error code here, so the lookup failure must be recognised by its text.
    // The message names the host alone, without a port.
    HttpClientFailure dns{{"error sending request", std::nullopt},
                          {{"dns error: failed to lookup address information", std::nullopt}},
                          "https://no-such.invalid/",
                          true,
                          false};
    EXPECT_EQ(node_error_message(dns), "getaddrinfo ENOTFOUND no-such.invalid");

    // The last flag alone marks the time-out, as there are no causes. The URL names no port, so
    // the https default 443 is filled in.
    HttpClientFailure timeout{{"operation timed out", std::nullopt}, {}, "https://device.local/api", true, true};
    EXPECT_EQ(node_error_message(timeout), "connect ETIMEDOUT device.local:443");

    // An I/O cause without a code of its own falls through the time-out test to the joined text.
    HttpClientFailure plain{{"error sending request", std::nullopt},
                            {{"broken", errno_code(ENOMEM)}},
                            "http://h/",
                            false,
                            false};
    // The outer text and the cause are joined with ": ".
    EXPECT_EQ(node_error_message(plain), "error sending request: broken");

    // The certificate wording is found inside the cause, and both the outer "error" and the prefix
    // before the wording disappear. It must also work without a URL.
    HttpClientFailure self_signed{{"error", std::nullopt}, {{"invalid peer certificate: self-signed certificate", std::nullopt}},
                                  std::nullopt, true, false};
    EXPECT_EQ(node_error_message(self_signed), "self-signed certificate");
}

}  // namespace
}  // namespace vorn
