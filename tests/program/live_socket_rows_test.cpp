// The real vornix's "/ws" read below the WebSocket layer: what a signed-in page sends as raw frames,
// and the frames that come back.
#include <gtest/gtest.h>

#include <boost/beast/websocket.hpp>

#include <memory>
#include <string>
#include <vector>

#include "tests/program/vornix_process.hpp"
#include "tests/support/loopback_server.hpp"
#include "tests/support/raw_ws_frames.hpp"
#include "tests/support/temp_dir.hpp"

namespace vorn::program_test {
namespace {

namespace websocket = boost::beast::websocket;
using Frames = std::vector<std::pair<int, std::string>>;

// A page's socket on the program, past the snapshot (the program has no instances: nothing comes).
std::unique_ptr<test::WsClient> open_page(unsigned short port, const std::string& cookie) {
    return std::make_unique<test::WsClient>(port, "/ws", cookie);
}

void write_raw(test::WsClient& ws, const std::string& bytes) {
    boost::asio::write(ws.stream().next_layer().socket(), boost::asio::buffer(bytes));
}

TEST(ProgramLiveSocket, FramesReadByTheRfcsRules) {
    test::TempDir folder("vorn-program-live-");
    VornixProcess program(VORNIX_PROGRAM, folder.path(), {});
    Api api(program.port());
    ASSERT_TRUE(api.sign_in()) << program.output_tail();

    // A request and the close in one segment: the reply, then the close, then nothing.
    {
        auto page = open_page(program.port(), api.cookie());
        write_raw(*page, test::masked_frame(0x81, R"({"type":"x","requestId":7})") +
                             test::masked_frame(0x88, std::string("\x03\xe8", 2)));
        Frames want = {{1, R"({"ok":false,"error":"Unknown request type: x","type":"result","requestId":7})"},
                       {8, std::string("\x03\xe8", 2)}};
        EXPECT_EQ(test::server_frames(test::read_to_end(page->stream().next_layer().socket())), want);
    }

    // A page that pings and never reads is owed the latest pong only: 25 MB of pings, then a request.
    {
        auto page = open_page(program.port(), api.cookie());
        page->stream().next_layer().socket().set_option(boost::asio::socket_base::receive_buffer_size(64 * 1024));
        constexpr int PINGS = 200'000;
        test::write_numbered_pings(page->stream().next_layer().socket(), PINGS);
        std::size_t pongs = 0;
        std::string last;
        page->stream().control_callback([&](websocket::frame_type kind, boost::beast::string_view payload) {
            if (kind != websocket::frame_type::pong) return;
            ++pongs;
            last = std::string(payload.substr(0, 6));
        });
        page->send(R"({"type":"x","requestId":8})");
        EXPECT_EQ(Json::parse(page->read(std::chrono::seconds(30)))["requestId"], 8);
        EXPECT_LT(pongs, static_cast<std::size_t>(PINGS / 2));
        EXPECT_EQ(last, "199999");
    }

    // One session's sockets are capped: the 33rd is refused with 503 while 32 are open.
    {
        std::vector<std::unique_ptr<test::WsClient>> pages;
        for (int i = 0; i < 32; ++i) pages.push_back(open_page(program.port(), api.cookie()));
        boost::asio::io_context io;
        websocket::stream<boost::beast::tcp_stream> extra(io);
        extra.next_layer().connect({boost::asio::ip::make_address("127.0.0.1"), program.port()});
        extra.set_option(websocket::stream_base::decorator([&](websocket::request_type& req) {
            req.set(boost::beast::http::field::cookie, api.cookie());
        }));
        websocket::response_type res;
        boost::system::error_code ec;
        extra.handshake(res, "127.0.0.1", "/ws", ec);
        EXPECT_EQ(res.result_int(), 503u) << ec.message();
    }
}

}  // namespace
}  // namespace vorn::program_test
