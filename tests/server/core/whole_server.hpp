// The whole server over one temporary data folder, started the way the program starts: every store
// loaded from its file, the production router with its gate, served on a loopback port and signed in
// with the environment's login. Several may run one after another on the same folder, as restarts.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "server/automations/automation_state.hpp"
#include "server/cameras/camera_store.hpp"
#include "server/comm/comm_state.hpp"
#include "server/main/app_state.hpp"
#include "server/main/build_router.hpp"
#include "server/push/push_state.hpp"
#include "tests/server/auth/auth_test_support.hpp"
#include "tests/support/loopback_server.hpp"
#include "tests/support/temp_dir.hpp"

namespace vorn::test {

namespace fs = std::filesystem;

// Goes into ADMIN_PASSWORD and into the login request, so the two can't differ.
inline constexpr const char* WHOLE_SERVER_PASSWORD = "whole-server-password";

// Every store of the program in `folder`, and the environment's administrator login.
inline EnvOverride whole_server_environment(const fs::path& folder) {
    auto at = [&](const char* name) { return std::optional<std::string>((folder / name).string()); };
    // Has to be in force before a WholeServer is built, since its constructor calls init_push,
    // load_automation_state and load_camera_store without giving them a path.
    return EnvOverride{{"VORN_CONFIG", at("config.json")},
                       {"VORN_ADMIN_FILE", at("admin.json")},
                       {"ADMIN_USER", "admin"},
                       {"ADMIN_PASSWORD", WHOLE_SERVER_PASSWORD},
                       {"VORN_DRIVERS", at("drivers")},
                       {"VORN_MODELS_DIR", at("models")},
                       {"VORN_IMAGES_DIR", at("images")},
                       {"VORN_BINDINGS", at("bindings.json")},
                       {"VORN_CAMERAS", at("cameras.json")},
                       {"VORN_MACROS", at("macros.json")},
                       {"VORN_AUTOMATIONS", at("automations.json")},
                       {"VORN_SETTINGS", at("settings.json")},
                       {"VORN_VAPID_FILE", at("vapid_keys.json")},
                       {"VORN_PUSH_SUBS_FILE", at("push_subscriptions.json")}};
}

class WholeServer {
public:
    // The order matters: stores are loaded first, then the runtime starts, the saved instances
    // boot, and only then does the port open, so the first request finds the boot finished.
    // Signing in comes last because it goes through that port.
    explicit WholeServer(const fs::path& folder) : runtime_(2, 8) {
        LiveHub live = live_hub_new();
        auto events = std::make_shared<AutomationEventQueue>();
        // The same event queue goes to the instances here and to the AppState below, so both work
        // on one queue.
        auto instances = std::make_shared<Instances>(
            Instances::Setup{folder / "config.json", DiskFolder{folder / "drivers"}, live, events},
            runtime_.blocking_pool());
        auto made = init_push();
        // With any other result push stays null and the server starts without it; a test that
        // needs push checks the pointer first.
        if (auto* ready = std::get_if<std::shared_ptr<PushState>>(&made)) push = *ready;
        state = std::shared_ptr<AppState>(new AppState{runtime_, std::chrono::steady_clock::now(), live, instances,
                                                       load_automation_state(), events, load_camera_store(),
                                                       comm_state_load(push)});
        runtime_.start();
        // Blocks until the boot is done and rethrows what it threw. The runtime must already be
        // running, or nothing would carry the coroutine forward and the wait would not end.
        asio::co_spawn(runtime_.io(), instances->boot(), asio::use_future).get();
        server_ = std::make_unique<LoopbackServer>(runtime_, build_router(state));
        Reply r = request(port(), bhttp::verb::post, "/api/login",
                          Json{{"username", "admin"}, {"password", WHOLE_SERVER_PASSWORD}}.dump(),
                          {{"Content-Type", "application/json"}});
        auto set_cookie = r.headers[bhttp::field::set_cookie];
        // Keeps the name and value and drops the attributes: "a=b; Path=/" becomes "a=b". Without
        // a semicolon the whole text is kept.
        cookie_ = std::string(set_cookie.substr(0, set_cookie.find(';')));
    }
    // Closes the port first so no request meets stopping instances, then waits for stop_all, which
    // still needs the runtime, and stops the runtime last.
    ~WholeServer() {
        server_.reset();
        asio::co_spawn(runtime_.io(), state->instances->stop_all(), asio::use_future).get();
        runtime_.stop();
    }

    unsigned short port() const { return server_->port(); }
    const std::string& cookie() const { return cookie_; }

    // A signed-in request with a JSON body.
    Reply call(bhttp::verb method, const std::string& target, const Json& body = nullptr,
               std::vector<std::pair<std::string, std::string>> headers = {}) {
        headers.emplace_back("Cookie", cookie_);
        // A null body means no body at all: no content type and empty text, not the JSON word
        // null.
        if (!body.is_null()) headers.emplace_back("Content-Type", "application/json");
        return request(port(), method, target, body.is_null() ? std::string() : body.dump(), headers);
    }
    // Throws when the reply is not JSON. The status is not looked at, so use call where it
    // matters.
    Json get_json(const std::string& target) { return Json::parse(call(bhttp::verb::get, target).body); }

    std::shared_ptr<PushState> push;
    std::shared_ptr<AppState> state;

private:
    // Declared before server_, so it is destroyed after the server that was built on it.
    AsyncRuntime runtime_;
    std::unique_ptr<LoopbackServer> server_;
    std::string cookie_;
};

}  // namespace vorn::test
