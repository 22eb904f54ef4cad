// A real server for the instance tests: an application state over a temporary folder (its own
// "config.json" and a copy of the test drivers), the whole router, served on a loopback port.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <random>
#include <string>
#include <thread>

#include "common/store_file.hpp"
#include "server/comm/comm_state.hpp"
#include "server/main/app_state.hpp"
#include "server/main/build_router.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/loopback_server.hpp"
#include "tests/support/temp_dir.hpp"

namespace vorn::test {

namespace fs = std::filesystem;

inline fs::path instance_fixtures() { return fs::path(VORN_SOURCE_DIR) / "tests/fixtures/instances"; }

// One server "process": the state, its boot and its router. Several may run one after another on
// the same folder, as restarts of the server.
class InstanceServer {
public:
    InstanceServer(const fs::path& folder, bool boot) : runtime_(2, 16) {
        LiveHub live = live_hub_new();
        auto events = std::make_shared<AutomationEventQueue>();
        auto instances = std::make_shared<Instances>(
            Instances::Setup{folder / "config.json", DiskFolder{folder / "drivers"}, live, events},
            runtime_.blocking_pool());
        state = std::shared_ptr<AppState>(new AppState{runtime_, std::chrono::steady_clock::now(), live, instances,
                                                       nullptr, events, nullptr, comm_state_load(nullptr)});
        runtime_.start();
        if (boot) asio::co_spawn(runtime_.io(), instances->boot(), asio::use_future).get();
        server_ = std::make_unique<LoopbackServer>(runtime_, build_router(state));
        sign_in();
    }
    ~InstanceServer() {
        server_.reset();
        // Stop every driver before the runtime goes: their sinks publish into the state.
        asio::co_spawn(runtime_.io(), state->instances->stop_all(), asio::use_future).get();
        runtime_.stop();
    }

    unsigned short port() const { return server_->port(); }
    const std::string& cookie() const { return cookie_; }

    Reply call(bhttp::verb method, const std::string& target, const std::string& body = {}) {
        std::vector<std::pair<std::string, std::string>> headers;
        if (!cookie_.empty()) headers.emplace_back("Cookie", cookie_);
        return request(port(), method, target, body, headers);
    }
    Reply get(const std::string& target) { return call(bhttp::verb::get, target); }
    Reply post(const std::string& target, const std::string& body = {}) { return call(bhttp::verb::post, target, body); }
    Reply post(const std::string& target, const char* body) { return post(target, std::string(body)); }
    Reply post(const std::string& target, const Json& body) { return post(target, body.dump()); }
    Reply put(const std::string& target, const Json& body) { return call(bhttp::verb::put, target, body.dump()); }
    Reply del(const std::string& target) { return call(bhttp::verb::delete_, target); }
    Json get_json(const std::string& target) { return Json::parse(get(target).body); }

    std::shared_ptr<AppState> state;

private:
    // With sign-in in place every route needs a session: the environment's admin login gives one.
    void sign_in() {
        Reply r = request(port(), bhttp::verb::post, "/api/login",
                          Json{{"username", "admin"}, {"password", "instances-test-password"}}.dump());
        auto set_cookie = r.headers[bhttp::field::set_cookie];
        if (r.status != 200 || set_cookie.empty()) return;  // no gate to pass
        cookie_ = std::string(set_cookie.substr(0, set_cookie.find(';')));
    }

    AsyncRuntime runtime_;
    std::unique_ptr<LoopbackServer> server_;
    std::string cookie_;
};

class InstancesTest : public ::testing::Test {
protected:
    InstancesTest() {
        fs::copy(instance_fixtures() / "drivers", folder / "drivers", fs::copy_options::recursive);
        ::setenv("VORN_ADMIN_FILE", (folder / "admin.json").c_str(), 1);
        ::setenv("ADMIN_USER", "admin", 1);
        ::setenv("ADMIN_PASSWORD", "instances-test-password", 1);
    }
    ~InstancesTest() override { server.reset(); }

    InstanceServer& start_server(bool boot = true) {
        server.reset();
        server = std::make_unique<InstanceServer>(folder, boot);
        return *server;
    }

    std::string config_text() { return read_file_bytes(folder / "config.json").value_or("<missing>"); }
    Json config_json() { return Json::parse(read_file_bytes(folder / "config.json").value_or("null")); }

    // The body of an add: the lamp driver without a TCP connection of its own.
    static Json lamp(const std::string& id, Json settings = Json::object()) {
        return Json{{"id", id}, {"driver", "lamp"}, {"connection", {{"transport", "http"}}}, {"settings", settings}};
    }

    TempDir temp_dir{"vorn-instances-"};
    fs::path folder = temp_dir.path();
    std::unique_ptr<InstanceServer> server;
};

// Reads "/ws" messages until one satisfies `match`; the messages skipped are kept in `seen`.
inline Json read_until(WsClient& ws, const std::function<bool(const Json&)>& match, std::vector<Json>* seen = nullptr) {
    for (;;) {
        Json message = Json::parse(ws.read());
        if (match(message)) return message;
        if (seen) seen->push_back(message);
    }
}

inline std::function<bool(const Json&)> of_type(const std::string& type) {
    return [type](const Json& m) { return m.value("type", "") == type; };
}

}  // namespace vorn::test
