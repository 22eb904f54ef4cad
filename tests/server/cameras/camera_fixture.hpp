// A camera store in a fresh folder behind a real loopback server with the camera routes.
#pragma once

#include <gtest/gtest.h>

#include "server/cameras/camera_routes.hpp"
#include "server/main/app_state.hpp"
#include "tests/support/loopback_server.hpp"
#include "tests/support/temp_dir.hpp"

namespace vorn::test {

// The members depend on each other in declaration order: the state is built on the runtime and the
// server uses both, while the folder is destroyed last.
class CameraFixture : public ::testing::Test {
protected:
    CameraFixture() : runtime(2, 2) {
        auto cameras = load_camera_store_from(folder / "cameras.json");
        // The pointers left null belong to parts that these tests do not set up, so routes tried
        // here must do without them.
        state = std::shared_ptr<AppState>(new AppState{runtime, std::chrono::steady_clock::now(), live_hub_new(), nullptr,
                                                       nullptr, nullptr, cameras, nullptr});
        runtime.start();
        auto router = std::make_shared<http::Router>();
        router->add_protected(camera_routes(state));
        router->set_fallback([](http::RequestContext&) -> asio::awaitable<http::Response> {
            co_return http::Response{http::Status::not_found, 11};
        });
        server = std::make_unique<LoopbackServer>(runtime, router);
    }
    ~CameraFixture() override {
        // The server goes first, while its runtime is still running; only then is the runtime
        // stopped.
        server.reset();
        runtime.stop();
    }

    // The reference is good for as long as the state lives.
    CameraStore& store() { return *state->cameras; }
    unsigned short port() const { return server->port(); }

    TempDir folder;
    AsyncRuntime runtime;
    std::shared_ptr<AppState> state;
    std::unique_ptr<LoopbackServer> server;
};

}  // namespace vorn::test
