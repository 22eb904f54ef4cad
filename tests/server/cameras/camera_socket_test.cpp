// The camera socket with the real ffmpeg against a real RTSP camera on loopback (GStreamer's
// RTSP server with a test pattern), and against sources that fail in the ways cameras do.
#include "server/cameras/camera_socket.hpp"

#include <gtest/gtest.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>

#include "server/cameras/child_process.hpp"
#include "server/cameras/ffmpeg_command.hpp"
#include "server/util/text.hpp"
#include "tests/server/cameras/camera_fixture.hpp"
#include "tests/server/cameras/rtsp_source.hpp"
#include "tests/support/eventually.hpp"

namespace vorn {
namespace {

using test::CameraFixture;
using tcp = asio::ip::tcp;

// ffmpeg and the test camera take a few seconds to bring the first video; on a loaded machine,
// many more. Tests that wait for video allow this much.
constexpr std::chrono::milliseconds SLOW_START = std::chrono::seconds(30);

std::string socket_target(const std::string& url) { return "/camera-ws?url=" + percent_encode_component(url); }

// One message of the camera socket.
struct Message {
    bool binary = false;
    std::string bytes;
};

// A page's side of the camera socket.
class CameraClient {
public:
    CameraClient(unsigned short port, const std::string& url) : ws_(port, socket_target(url)) {}

    // The next message; nullopt once the server has closed the socket.
    std::optional<Message> next(std::chrono::milliseconds limit = SLOW_START + std::chrono::seconds(5)) {
        try {
            std::string bytes = ws_.read(limit);
            return Message{ws_.stream().got_binary(), std::move(bytes)};
        } catch (const boost::system::system_error&) {
            return std::nullopt;  // closed
        }
    }
    void close() { ws_.stream().close(boost::beast::websocket::close_code::normal); }

private:
    test::WsClient ws_;
};

// Pids of this process's children named `program` (all of them when empty), zombies included.
std::vector<int> own_children(const std::string& program = {}) {
    std::vector<int> found;
    for (auto& entry : std::filesystem::directory_iterator("/proc")) {
        std::string name = entry.path().filename();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::ifstream stat(entry.path() / "stat");
        std::string line;
        std::getline(stat, line);
        // "pid (comm) state ppid ...": the name may hold spaces, so read from its closing bracket.
        auto close = line.rfind(')');
        if (close == std::string::npos) continue;
        std::istringstream rest(line.substr(close + 2));
        char state;
        int ppid = 0;
        rest >> state >> ppid;
        if (ppid != ::getpid()) continue;
        if (program.empty() || line.find("(" + program + ")") != std::string::npos) found.push_back(std::stoi(name));
    }
    return found;
}

std::vector<int> ffmpeg_children() { return own_children("ffmpeg"); }

std::string error_of(const Message& message) {
    Json body = Json::parse(message.bytes);
    EXPECT_EQ(body.begin().key(), "type");
    EXPECT_EQ(body["type"], "error");
    return body["error"];
}

class CameraSocketTest : public CameraFixture {
protected:
    CameraSocketTest() { store().timings.first_video = std::chrono::seconds(1); }
};

TEST_F(CameraSocketTest, StreamsFragmentedMp4FromARealCamera) {
    store().timings.first_video = SLOW_START;
    test::RtspSource camera;
    CameraClient page(port(), camera.url());
    std::string video;
    while (video.find("moof") == std::string::npos) {
        auto message = page.next();
        ASSERT_TRUE(message) << "closed after " << video.size() << " bytes";
        ASSERT_TRUE(message->binary) << message->bytes;
        EXPECT_LE(message->bytes.size(), 65536u);
        video += message->bytes;
    }
    ASSERT_GE(video.size(), 8u);
    EXPECT_EQ(video.substr(4, 4), "ftyp");
    EXPECT_NE(video.find("moov"), std::string::npos);
    page.close();
    EXPECT_TRUE(test::eventually([] { return ffmpeg_children().empty(); }, std::chrono::seconds(10)));
}

// Only RTSP goes to ffmpeg: anything else would let a page read the server's files or reach other
// services through it. Refused with 400 and a plain text before ffmpeg runs.
TEST_F(CameraSocketTest, RefusesEverySourceButRtsp) {
    struct Case {
        std::string query;
        std::string text;
    } cases[] = {
        {"", "url is required"},
        {"url=", "url is required"},
        {"other=rtsp%3A%2F%2Fx", "url is required"},
        {"url=file%3A%2Fetc%2Fpasswd", "url must be an rtsp:// or rtsps:// address"},
        {"url=%2Fetc%2Fpasswd", "url must be an rtsp:// or rtsps:// address"},
        {"url=http%3A%2F%2F127.0.0.1%2F", "url must be an rtsp:// or rtsps:// address"},
        {"url=concat%3A%2Fa%7C%2Fb", "url must be an rtsp:// or rtsps:// address"},
        {"url=subfile%2C%2Cstart%2C0%2Cend%2C0%2C%2C%3A%2Fetc%2Fpasswd", "url must be an rtsp:// or rtsps:// address"},
        {"url=pipe%3A0", "url must be an rtsp:// or rtsps:// address"},
        {"url=HTTP%3A%2F%2Fx", "url must be an rtsp:// or rtsps:// address"},
        {"url=%20rtsp%3A%2F%2Fx", "url must be an rtsp:// or rtsps:// address"},
        {"url=rtsp%3A%2F%2Fx%00%2Fetc", "url holds a control character"},
        {"url=rtsp%3A%2F%2Fx%0A-i", "url holds a control character"},
        {"url=rtsp://x&url=file:/etc/passwd", "url must be an rtsp:// or rtsps:// address"},  // the last one counts
        {"url=%ZZ%", "url must be an rtsp:// or rtsps:// address"},
        {"url=%ff%fe&&&==", "url must be an rtsp:// or rtsps:// address"},
    };
    std::vector<std::pair<std::string, std::string>> upgrade = {{"Connection", "Upgrade"},
                                                                {"Upgrade", "websocket"},
                                                                {"Sec-WebSocket-Version", "13"},
                                                                {"Sec-WebSocket-Key", "dGhlIHNhbXBsZSBub25jZQ=="}};
    for (auto& c : cases) {
        auto reply = test::request(port(), test::bhttp::verb::get, "/camera-ws?" + c.query, "", upgrade);
        EXPECT_EQ(reply.status, 400u) << c.query;
        EXPECT_EQ(reply.body, c.text) << c.query;
        EXPECT_EQ(reply.headers[test::bhttp::field::content_type], "text/plain; charset=utf-8");
    }
    EXPECT_TRUE(ffmpeg_children().empty());
    // Not an upgrade at all: the WebSocket layer refuses it first.
    EXPECT_EQ(test::get(port(), "/camera-ws?url=rtsp%3A%2F%2Fx").status, 400u);
}

// Schemes are case-insensitive; ffmpeg is handed the scheme in lower case, as it knows no other.
TEST(CameraSourceFromQuery, TakesTheSchemeInAnyCase) {
    struct Case {
        std::string query;
        std::string source;
    } cases[] = {
        {"url=RTSP%3A%2F%2FAdmin%3APw%40Cam%2FLive", "rtsp://Admin:Pw@Cam/Live"},
        {"url=Rtsps%3A%2F%2Fcam%2Fx", "rtsps://cam/x"},
        {"url=rtsp%3A%2F%2Fcam%2FX", "rtsp://cam/X"},
    };
    for (auto& c : cases) {
        auto source = camera_source_from_query(c.query);
        ASSERT_TRUE(std::holds_alternative<std::string>(source)) << c.query;
        EXPECT_EQ(std::get<std::string>(source), c.source);
    }
}

TEST_F(CameraSocketTest, AnUpperCaseSchemeStreamsFromARealCamera) {
    store().timings.first_video = SLOW_START;
    test::RtspSource camera;
    std::string url = camera.url();
    url.replace(0, 4, "RTSP");
    CameraClient page(port(), url);
    auto message = page.next();
    ASSERT_TRUE(message);
    EXPECT_TRUE(message->binary) << message->bytes;
}

TEST_F(CameraSocketTest, TheLastUrlOfTheQueryIsStreamed) {
    store().timings.first_video = SLOW_START;
    test::RtspSource camera;
    std::string target = socket_target("rtsp://127.0.0.1:1/none") + "&url=" + percent_encode_component(camera.url());
    test::WsClient ws(port(), target);
    ws.read(SLOW_START);
    EXPECT_TRUE(ws.stream().got_binary());
}

// A camera that takes the connection and never answers: the time-out message, then ffmpeg's end
// with its last log lines, then the close.
TEST_F(CameraSocketTest, ASilentCameraTimesOut) {
    asio::io_context io;
    tcp::acceptor silent(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));  // the kernel accepts for it
    CameraClient page(port(), "rtsp://127.0.0.1:" + std::to_string(silent.local_endpoint().port()) + "/cam");
    auto first = page.next();
    ASSERT_TRUE(first);
    EXPECT_EQ(error_of(*first), "Camera did not respond within 1s - check the RTSP URL/credentials.");
    auto second = page.next();
    ASSERT_TRUE(second);
    // Its code depends on how far ffmpeg had come when it was told to end: 1 or 255 once it
    // handles SIGTERM itself, 143 (killed by the signal) while it is still starting.
    EXPECT_TRUE(std::regex_search(error_of(*second), std::regex(R"(^ffmpeg exited \((1|255|143)\): )")))
        << second->bytes;
    EXPECT_FALSE(page.next());
    EXPECT_TRUE(test::eventually([] { return ffmpeg_children().empty(); }, std::chrono::seconds(10)));
}

// ffmpeg gives up by itself: its exit code and the last lines of its log reach the page.
TEST_F(CameraSocketTest, AFailingFfmpegReportsItsExitAndLastLines) {
    store().timings.first_video = SLOW_START;
    test::RtspSource camera;
    // A port that is bound but not listening refuses connections, and stays ours meanwhile.
    asio::io_context io;
    tcp::socket refusing(io);
    refusing.open(tcp::v4());
    refusing.bind(tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    unsigned short closed_port = refusing.local_endpoint().port();
    struct Case {
        std::string url;
        std::string says;
    } cases[] = {
        {"rtsp://127.0.0.1:" + std::to_string(closed_port) + "/cam", "Connection refused"},
        {camera.url("/no-such-stream"), "404 Not Found"},
    };
    for (auto& c : cases) {
        CameraClient page(port(), c.url);
        auto message = page.next();
        ASSERT_TRUE(message) << c.url;
        std::string error = error_of(*message);
        EXPECT_TRUE(error.starts_with("ffmpeg exited (1): ")) << error;
        EXPECT_NE(error.find(c.says), std::string::npos) << error;
        EXPECT_FALSE(page.next());
    }
}

// ffmpeg repeats the address in its errors: the password in it never reaches the page.
TEST_F(CameraSocketTest, TheCamerasPasswordIsMaskedInFfmpegsErrors) {
    // ffmpeg's own error must come first, however slowly it starts on a busy machine.
    store().timings.first_video = SLOW_START;
    asio::io_context io;
    tcp::socket refusing(io);
    refusing.open(tcp::v4());
    refusing.bind(tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    std::string port_text = std::to_string(refusing.local_endpoint().port());
    CameraClient page(port(), "rtsp://admin:S3cret-pw@127.0.0.1:" + port_text + "/cam");
    auto message = page.next();
    ASSERT_TRUE(message);
    std::string error = error_of(*message);
    EXPECT_TRUE(error.starts_with("ffmpeg exited (1): ")) << error;
    EXPECT_NE(error.find("rtsp://admin:***@127.0.0.1:" + port_text + "/cam"), std::string::npos) << error;
    EXPECT_EQ(error.find("S3cret-pw"), std::string::npos) << error;
}

// ffmpeg encodes video: past sixteen at once, a new socket is told so and closed with the reason,
// and a place that frees up is taken again. A stand-in that only waits keeps the places busy.
TEST_F(CameraSocketTest, TheSeventeenthStreamIsClosedWithAReason) {
    store().timings.first_video = std::chrono::seconds(60);
    auto waiter = folder / "waiting-ffmpeg";
    { std::ofstream(waiter) << "#!/bin/sh\nexec sleep 120\n"; }
    std::filesystem::permissions(waiter, std::filesystem::perms::owner_all);
    ::setenv("VORN_FFMPEG", waiter.c_str(), 1);
    std::vector<std::unique_ptr<test::WsClient>> pages;
    for (std::size_t i = 0; i < MAX_FFMPEG_CHILDREN; ++i)
        pages.push_back(std::make_unique<test::WsClient>(port(), socket_target("rtsp://127.0.0.1:1/cam")));
    EXPECT_TRUE(test::eventually([] { return own_children().size() == MAX_FFMPEG_CHILDREN; }, SLOW_START));

    test::WsClient over(port(), socket_target("rtsp://127.0.0.1:1/cam"));
    std::string expected = "Too many camera streams at once (16), close one and try again";
    EXPECT_EQ(error_of(Message{false, over.read()}), expected);
    EXPECT_THROW(over.read(), boost::system::system_error);
    EXPECT_EQ(over.stream().reason().code, boost::beast::websocket::close_code::try_again_later);
    EXPECT_EQ(std::string(over.stream().reason().reason.data(), over.stream().reason().reason.size()), expected);
    EXPECT_EQ(own_children().size(), MAX_FFMPEG_CHILDREN);

    pages.front()->stream().close(boost::beast::websocket::close_code::normal);
    pages.erase(pages.begin());
    EXPECT_TRUE(test::eventually([] { return own_children().size() == MAX_FFMPEG_CHILDREN - 1; }, SLOW_START));
    pages.push_back(std::make_unique<test::WsClient>(port(), socket_target("rtsp://127.0.0.1:1/cam")));
    EXPECT_TRUE(test::eventually([] { return own_children().size() == MAX_FFMPEG_CHILDREN; }, SLOW_START));
    pages.clear();
    EXPECT_TRUE(test::eventually([] { return own_children().empty(); }, SLOW_START));
    ::unsetenv("VORN_FFMPEG");
}

TEST_F(CameraSocketTest, AMissingFfmpegIsToldAsSuch) {
    ::setenv("VORN_FFMPEG", (folder / "no-ffmpeg-here").c_str(), 1);
    CameraClient page(port(), "rtsp://127.0.0.1:1/cam");
    auto message = page.next();
    ::unsetenv("VORN_FFMPEG");
    ASSERT_TRUE(message);
    EXPECT_EQ(error_of(*message),
              "Couldn't start ffmpeg: No such file or directory (os error 2) - is ffmpeg installed on this server?");
    EXPECT_FALSE(page.next());
}

// A page that stops reading while ffmpeg writes fast must not hold the stream (and ffmpeg) for
// ever: once its buffers are full, a send that isn't taken within the limit cuts it off. The fast
// writer is a stand-in for ffmpeg here: a real camera's bit rate would take minutes to fill them.
TEST_F(CameraSocketTest, APageThatStopsReadingIsLetGo) {
    store().timings.send_limit = std::chrono::milliseconds(300);
    auto writer = folder / "fast-ffmpeg";
    { std::ofstream(writer) << "#!/bin/sh\nexec cat /dev/zero\n"; }
    std::filesystem::permissions(writer, std::filesystem::perms::owner_all);
    ::setenv("VORN_FFMPEG", writer.c_str(), 1);
    test::WsClient page(port(), socket_target("rtsp://127.0.0.1:1/cam"));  // and never reads
    EXPECT_TRUE(test::eventually([] { return !own_children().empty(); }));
    EXPECT_TRUE(test::eventually([] { return own_children().empty(); }, std::chrono::seconds(10)));
    ::unsetenv("VORN_FFMPEG");
}

// A server killed outright (kill -9) takes its ffmpeg along. The "server" is a child of the test
// that starts a real ffmpeg on a camera that never answers, as a camera socket does; the test
// adopts the orphans of its children, so it sees ffmpeg end and reaps it.
TEST(FfmpegChild, DiesWithAServerKilledOutright) {
    asio::io_context io;
    tcp::acceptor silent(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    std::string url = "rtsp://127.0.0.1:" + std::to_string(silent.local_endpoint().port()) + "/cam";
    ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
    int report[2];
    ASSERT_EQ(::pipe(report), 0);
    pid_t server = ::fork();
    if (server == 0) {
        asio::io_context server_io;
        auto started = ChildProcess::start(server_io.get_executor(), find_ffmpeg(), ffmpeg_arguments(url));
        auto* child = std::get_if<std::unique_ptr<ChildProcess>>(&started);
        int pid = child ? (*child)->pid() : -1;
        (void)!::write(report[1], &pid, sizeof pid);
        for (;;) ::pause();
    }
    ::close(report[1]);
    int ffmpeg = -1;
    ASSERT_EQ(::read(report[0], &ffmpeg, sizeof ffmpeg), static_cast<ssize_t>(sizeof ffmpeg));
    ::close(report[0]);
    ASSERT_GT(ffmpeg, 0);
    ::kill(server, SIGKILL);
    ::waitpid(server, nullptr, 0);

    int status = 0;
    bool ended = test::eventually([&] { return ::waitpid(ffmpeg, &status, WNOHANG) == ffmpeg; }, std::chrono::seconds(10));
    if (!ended) {
        ::kill(ffmpeg, SIGKILL);
        ::waitpid(ffmpeg, nullptr, 0);
    }
    ::prctl(PR_SET_CHILD_SUBREAPER, 0);
    ASSERT_TRUE(ended) << "ffmpeg outlived the server";
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
}

// No ffmpeg outlives its socket, and none is left a zombie: pages that leave at once and pages
// that leave while the video flows, twenty times.
TEST_F(CameraSocketTest, NoFfmpegOutlivesItsSocket) {
    store().timings.first_video = SLOW_START;
    test::RtspSource camera;
    for (int round = 0; round < 20; ++round) {
        CameraClient page(port(), camera.url());
        if (round % 2 == 1) {
            auto message = page.next();
            ASSERT_TRUE(message && message->binary) << round;
        }
        page.close();
    }
    EXPECT_TRUE(test::eventually([] { return ffmpeg_children().empty(); }, std::chrono::seconds(10)))
        << ffmpeg_children().size() << " left";
}

}  // namespace
}  // namespace vorn
