// A real server for the dashboard content: the content routes and the static files over a temporary
// folder (bindings file, models and images folders, "config.json"), instances from the content test
// drivers, served on a loopback port.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <regex>
#include <string>

#include "server/content/content_routes.hpp"
#include "server/main/app_state.hpp"
#include "server/static_files/serve_static.hpp"
#include "common/store_file.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/loopback_server.hpp"
#include "tests/support/temp_dir.hpp"

namespace vorn::test {

namespace fs = std::filesystem;

inline fs::path content_fixtures() { return fs::path(VORN_SOURCE_DIR) / "tests/fixtures/content"; }
inline fs::path content_test_files() { return fs::path(VORN_SOURCE_DIR) / "tests/server/content"; }

inline Json read_json_file(const fs::path& path) { return Json::parse(read_file_bytes(path).value()); }

// Compares a value with its expected form, where the text "<random>" stands for a drawn id (8
// lowercase hex digits). Object keys must match in order; numbers must match in kind (2.0 is not 2).
inline void expect_matches(const Json& expected, const Json& actual, const std::string& where = "$") {
    static const std::regex random_id("[0-9a-f]{8}");
    if (expected.is_string() && expected.get<std::string>() == "<random>") {
        EXPECT_TRUE(actual.is_string() && std::regex_match(actual.get<std::string>(), random_id)) << where << ": " << actual;
        return;
    }
    // Json's type() tells signed, unsigned and floating numbers apart: a parsed 2 is unsigned
    // while a Json made from the int 2 is signed, so such a pair fails here. Numbers in `actual`
    // should therefore come from parsed text too.
    if (expected.type() != actual.type()) {
        ADD_FAILURE() << where << ": expected " << expected << ", got " << actual;
        return;
    }
    if (expected.is_object()) {
        std::vector<std::string> want, got;
        for (auto& [k, v] : expected.items()) want.push_back(k);
        for (auto& [k, v] : actual.items()) got.push_back(k);
        EXPECT_EQ(got, want) << where;
        // actual[k] below is a lookup in a const object, which must not be asked for a missing
        // key, so differing key lists end the comparison here.
        if (got != want) return;
        for (auto& [k, v] : expected.items()) expect_matches(v, actual[k], where + "." + k);
    } else if (expected.is_array()) {
        EXPECT_EQ(actual.size(), expected.size()) << where << ": " << actual;
        // After a length mismatch the shared leading elements are still compared; the smaller size
        // keeps both indexes in range.
        for (std::size_t i = 0; i < std::min(actual.size(), expected.size()); ++i)
            expect_matches(expected[i], actual[i], where + "[" + std::to_string(i) + "]");
    } else {
        EXPECT_EQ(actual, expected) << where;
    }
}

// gtest builds a new fixture for each test, so the folder, instances and messages are its own. The
// VORN_ variables belong to the whole process, though: a test may repoint VORN_BINDINGS while its
// server runs, and the next constructor sets it to its own folder again.
class ContentTest : public ::testing::Test {
protected:
    ContentTest() : runtime(2, 8) {
        ::setenv("VORN_BINDINGS", (folder / "bindings.json").c_str(), 1);
        ::setenv("VORN_MODELS_DIR", (folder / "models").c_str(), 1);
        ::setenv("VORN_IMAGES_DIR", (folder / "images").c_str(), 1);
        // One hub and one event queue are shared by the instances and the app state, so what the
        // instances publish and what the routes announce reach the same receiver, `live`.
        events = std::make_shared<AutomationEventQueue>();
        LiveHub hub = live_hub_new();
        auto instances = std::make_shared<Instances>(
            Instances::Setup{folder / "config.json", DiskFolder{content_fixtures() / "drivers"}, hub, events},
            runtime.blocking_pool());
        state = std::shared_ptr<AppState>(new AppState{runtime, std::chrono::steady_clock::now(), hub, instances,
                                                       nullptr, events, nullptr, nullptr});
        // Subscribed before the server takes requests, so no message of a test is missed. The
        // callback does nothing because the tests drain the receiver themselves.
        live = state->live.subscribe([] {});
        runtime.start();
        auto router = std::make_shared<http::Router>();
        router->add_protected(content_routes(state));
        auto ui = std::make_shared<const UiFolders>(UiFolders{EmbeddedFolder{&EMBEDDED_PUBLIC, "public"},
                                                              DiskFolder{folder / "models"}, DiskFolder{folder / "images"}});
        router->set_fallback(serve_static(ui, runtime.blocking_pool()));
        server = std::make_unique<LoopbackServer>(runtime, router);
    }
    // The order matters: the server goes first so that no request reaches the instances while they
    // stop. stop_all() is a coroutine on the runtime's io context, so waiting on its future would
    // hang if the runtime were stopped before it.
    ~ContentTest() override {
        server.reset();
        asio::co_spawn(runtime.io(), state->instances->stop_all(), asio::use_future).get();
        events->close();
        runtime.stop();
    }

    unsigned short port() const { return server->port(); }

    // An empty content_type leaves the header out altogether, which is how a test sends a request
    // without one.
    Reply call(bhttp::verb method, const std::string& target, const std::string& body = {},
               const std::string& content_type = "application/json") {
        std::vector<std::pair<std::string, std::string>> headers;
        if (!content_type.empty()) headers.emplace_back("Content-Type", content_type);
        return request(port(), method, target, body, headers);
    }
    Reply put_bindings(const std::string& body) { return call(bhttp::verb::put, "/api/bindings", body); }
    Reply post_json(const std::string& target, const Json& body) { return call(bhttp::verb::post, target, body.dump()); }
    Json get_json(const std::string& target) { return Json::parse(call(bhttp::verb::get, target).body); }

    // Live messages published so far, oldest first.
    std::vector<Json> live_messages() {
        // Takes messages out without waiting, so a second call gives only what came since the
        // first; some tests call it just to discard earlier messages.
        std::vector<Json> out;
        while (auto message = live->try_recv()) out.push_back(Json::parse(**message));
        return out;
    }

    // Everything in the test folder, as paths relative to it.
    std::vector<std::string> files_in_folder() {
        std::vector<std::string> out;
        // Directories are listed as well as files. The sort is there because directory iteration
        // has no defined order.
        for (auto& entry : fs::recursive_directory_iterator(folder)) out.push_back(fs::relative(entry.path(), folder).string());
        std::sort(out.begin(), out.end());
        return out;
    }

    // Members are destroyed from the bottom up, so the temporary folder outlives the runtime,
    // state and server that use it; `folder` needs `temp` to be built first.
    TempDir temp{"vorn-content-"};
    fs::path folder = temp.path();
    AsyncRuntime runtime;
    std::shared_ptr<AutomationEventQueue> events;
    std::shared_ptr<AppState> state;
    std::unique_ptr<LiveHub::Receiver> live;
    std::unique_ptr<LoopbackServer> server;
};

}  // namespace vorn::test
