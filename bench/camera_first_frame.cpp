// Prints how long a camera socket takes from its upgrade to its first binary message (ffmpeg
// started, RTSP set up, the movie header written), and to the first video fragment, against a
// test-pattern RTSP camera on loopback. Runs the real server in-process with the real ffmpeg.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <vector>

#include "server/cameras/camera_routes.hpp"
#include "server/main/app_state.hpp"
#include "server/util/text.hpp"
#include "tests/server/cameras/rtsp_source.hpp"
#include "tests/support/loopback_server.hpp"

using namespace vorn;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int ROUNDS = 10;

double millis_since(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

void print_figures(const char* what, std::vector<double> values) {
    std::sort(values.begin(), values.end());
    std::printf("%-28s min %7.1f ms   median %7.1f ms   max %7.1f ms\n", what, values.front(),
                values[values.size() / 2], values.back());
}

}  // namespace

int main() {
    AsyncRuntime runtime(2, 2);
    auto cameras = std::make_shared<CameraStore>();
    auto state = std::shared_ptr<AppState>(new AppState{runtime, Clock::now(), live_hub_new(), nullptr, nullptr,
                                                        nullptr, cameras, nullptr});
    runtime.start();
    auto router = std::make_shared<http::Router>();
    router->add_protected(camera_routes(state));
    router->set_fallback([](http::RequestContext&) -> asio::awaitable<http::Response> {
        co_return http::Response{http::Status::not_found, 11};
    });
    {
        test::LoopbackServer server(runtime, router);
        test::RtspSource camera;
        std::string target = "/camera-ws?url=" + percent_encode_component(camera.url());

        std::vector<double> first_message, first_fragment;
        for (int round = 0; round < ROUNDS; ++round) {
            test::WsClient page(server.port(), target);  // returns once the upgrade is done
            auto upgraded = Clock::now();
            std::string video = page.read(std::chrono::seconds(15));
            first_message.push_back(millis_since(upgraded));
            while (video.find("moof") == std::string::npos) video += page.read(std::chrono::seconds(15));
            first_fragment.push_back(millis_since(upgraded));
            page.stream().close(boost::beast::websocket::close_code::normal);
        }
        std::printf("camera socket, %d rounds against a 320x240 15 fps H.264 loopback camera\n", ROUNDS);
        print_figures("upgrade to first message", first_message);
        print_figures("upgrade to first fragment", first_fragment);
    }
    runtime.stop();
}
