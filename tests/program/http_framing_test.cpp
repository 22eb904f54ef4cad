// The real vornix read as a conformance probe reads it: raw request bytes from a signed-in client,
// the answers that come back, and whether the connection was then closed.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/program/vornix_process.hpp"
#include "tests/support/raw_http_probe.hpp"
#include "tests/support/temp_dir.hpp"

namespace vorn::program_test {
namespace {

namespace http = boost::beast::http;
using namespace std::chrono_literals;

TEST(ProgramHttpFraming, RequestsReadByTheRfcsRules) {
    test::TempDir folder("vorn-program-framing-");
    VornixProcess program(VORNIX_PROGRAM, folder.path(), {});
    Api api(program.port());
    ASSERT_TRUE(api.sign_in()) << program.output_tail();
    const std::string cookie = "Cookie: " + api.cookie() + "\r\n";
    const std::string host = "Host: 127.0.0.1:" + std::to_string(program.port()) + "\r\n";
    const std::string smuggled = "GET /api/instances HTTP/1.1\r\n" + host + cookie + "\r\n";
    const std::string close_after = "GET /api/health HTTP/1.1\r\n" + host + cookie + "Connection: close\r\n\r\n";

    struct Row {
        std::string request;
        std::vector<unsigned> statuses;
    };
    const Row rows[] = {
        // a body whose length can't be known: one 400, and the request behind it never runs
        {"POST /api/macros HTTP/1.1\r\n" + host + cookie + "Transfer-Encoding: gzip\r\n\r\n" + smuggled, {400}},
        {"POST /api/macros HTTP/1.1\r\n" + host + cookie + "Transfer-Encoding: chunked, identity\r\n\r\n" + smuggled, {400}},
        {"POST /api/macros HTTP/1.1\r\n" + host + cookie + "Content-Length: 3\r\nTransfer-Encoding: gzip\r\n\r\n" + smuggled, {400}},
        {"POST /api/macros HTTP/1.1\r\n" + host + cookie + "Transfer-Encoding: chunked\r\n\r\nzz\r\nabc\r\n0\r\n\r\n" + smuggled, {400}},
        // Host missing or twice
        {"GET /api/health HTTP/1.1\r\n" + cookie + "Connection: close\r\n\r\n", {400}},
        {"GET /api/health HTTP/1.1\r\n" + host + host + cookie + "Connection: close\r\n\r\n", {400}},
        // the absolute form is served like its path
        {"GET http://127.0.0.1:" + std::to_string(program.port()) + "/api/health HTTP/1.1\r\n" + host + cookie + "\r\n" + close_after,
         {200, 200}},
    };
    for (auto& row : rows) {
        SCOPED_TRACE(row.request);
        test::RawHttpProbe connection(program.port());
        connection.send(row.request);
        auto got = connection.finish(30s);
        EXPECT_EQ(got.statuses, row.statuses) << got.bytes;
        EXPECT_TRUE(got.closed);
    }

    // "Expect: 100-continue": the head is accepted, so the client is told to send its body.
    test::RawHttpProbe expecting(program.port());
    expecting.send("POST /api/instances HTTP/1.1\r\n" + host + cookie +
                   "Content-Type: application/json\r\nExpect: 100-continue\r\nContent-Length: 2\r\nConnection: close\r\n\r\n");
    ASSERT_TRUE(expecting.read_until("HTTP/1.1 100 Continue\r\n\r\n", 30s)) << "no 100 Continue";
    expecting.send("{}");
    auto got = expecting.finish(30s);
    EXPECT_EQ(got.statuses, (std::vector<unsigned>{100, 400})) << got.bytes;
    EXPECT_NE(got.bytes.find("id and driver are required"), std::string::npos) << got.bytes;
    EXPECT_TRUE(program.alive()) << "vornix " << program.exit_text() << "\n" << program.output_tail();
}

}  // namespace
}  // namespace vorn::program_test
