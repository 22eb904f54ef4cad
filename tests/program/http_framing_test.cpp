// The real vornix read as a conformance probe reads it: raw request bytes from a signed-in client,
// the answers that come back, and whether the connection was then closed.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/program/vornix_process.hpp"
#include "tests/support/temp_dir.hpp"

namespace vorn::program_test {
namespace {

namespace http = boost::beast::http;
using tcp = boost::asio::ip::tcp;
using namespace std::chrono_literals;

struct Exchange {
    std::vector<unsigned> statuses;  // each answer's, interim ones included; 0 for bytes that are none
    bool closed = false;
    std::string bytes;
};

// A connection that writes what the test gives and reads what comes back until the program closes
// it, or until `limit` (far beyond any wait of the program's) has passed.
class RawConnection {
public:
    explicit RawConnection(unsigned short port) : socket_(io_) {
        socket_.connect(tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), port));
    }
    void send(const std::string& bytes) { boost::asio::write(socket_, boost::asio::buffer(bytes)); }
    // Reads until what came holds `marker`; false when the connection ended first or no such bytes came in time.
    bool read_until(const std::string& marker, std::chrono::milliseconds limit = 30s) {
        char buf[4096];
        bool ended = false;
        std::function<void(boost::system::error_code, std::size_t)> on_read = [&](boost::system::error_code ec, std::size_t n) {
            received_.append(buf, n);
            if (ec) ended = true;
            else if (received_.find(marker) == std::string::npos) socket_.async_read_some(boost::asio::buffer(buf), on_read);
            else io_.stop();
        };
        if (received_.find(marker) != std::string::npos) return true;
        socket_.async_read_some(boost::asio::buffer(buf), on_read);
        io_.restart();
        io_.run_for(limit);
        bool found = received_.find(marker) != std::string::npos;
        if (!found && !ended) {
            socket_.cancel();
            io_.restart();
            io_.run();
        }
        io_.restart();
        return found;
    }
    Exchange finish(std::chrono::seconds limit = 30s) {
        Exchange out;
        char buf[4096];
        std::function<void(boost::system::error_code, std::size_t)> on_read = [&](boost::system::error_code ec, std::size_t n) {
            received_.append(buf, n);
            if (ec) out.closed = true;
            else socket_.async_read_some(boost::asio::buffer(buf), on_read);
        };
        socket_.async_read_some(boost::asio::buffer(buf), on_read);
        io_.run_for(limit);
        if (!out.closed) {
            socket_.cancel();
            io_.restart();
            io_.run();
        }
        out.bytes = received_;
        boost::asio::const_buffer rest(received_.data(), received_.size());
        while (rest.size() > 0) {
            http::response_parser<http::string_body> parser;
            parser.eager(true);
            boost::beast::error_code ec;
            std::size_t used = parser.put(rest, ec);
            if (ec || !parser.is_done()) {
                out.statuses.push_back(0);
                break;
            }
            out.statuses.push_back(parser.get().result_int());
            rest += used;
        }
        return out;
    }

private:
    boost::asio::io_context io_;
    tcp::socket socket_;
    std::string received_;
};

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
        RawConnection connection(program.port());
        connection.send(row.request);
        auto got = connection.finish();
        EXPECT_EQ(got.statuses, row.statuses) << got.bytes;
        EXPECT_TRUE(got.closed);
    }

    // "Expect: 100-continue": the head is accepted, so the client is told to send its body.
    RawConnection expecting(program.port());
    expecting.send("POST /api/instances HTTP/1.1\r\n" + host + cookie +
                   "Content-Type: application/json\r\nExpect: 100-continue\r\nContent-Length: 2\r\nConnection: close\r\n\r\n");
    ASSERT_TRUE(expecting.read_until("\r\n\r\n"));
    expecting.send("{}");
    auto got = expecting.finish();
    EXPECT_EQ(got.statuses, (std::vector<unsigned>{100, 400})) << got.bytes;
    EXPECT_NE(got.bytes.find("id and driver are required"), std::string::npos) << got.bytes;
    EXPECT_TRUE(program.alive()) << "vornix " << program.exit_text() << "\n" << program.output_tail();
}

}  // namespace
}  // namespace vorn::program_test
