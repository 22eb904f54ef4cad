// A real server for the intercom tests: the intercom's files in a temporary folder, a clock the test
// moves, "/ws" and the attachment routes on a loopback port, and pages that talk to it over "/ws".
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <filesystem>
#include <functional>
#include <string>

#include "server/comm/comm_routes.hpp"
#include "server/comm/comm_state.hpp"
#include "server/live/live_socket.hpp"
#include "server/main/app_state.hpp"
#include "common/store_file.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/loopback_server.hpp"
#include "tests/support/temp_dir.hpp"

namespace vorn::test {

namespace fs = std::filesystem;

// Both clocks move only when the test says so.
struct FakeCommClock {
    std::atomic<std::int64_t> elapsed_ms{0};
    std::atomic<std::int64_t> unix_ms{1'700'000'000'000};
    const SteadyTime base = std::chrono::steady_clock::now();

    CommClock clock() {
        return CommClock{[this] { return base + std::chrono::milliseconds(elapsed_ms.load()); },
                         [this] { return unix_ms.load(); }};
    }
    void advance(std::chrono::milliseconds by) {
        elapsed_ms += by.count();
        unix_ms += by.count();
    }
};

class CommServer {
public:
    CommServer(const fs::path& folder, FakeCommClock& clock, std::shared_ptr<PushState> push = nullptr)
        : runtime_(2, 4) {
        LiveHub live = live_hub_new();
        auto events = std::make_shared<AutomationEventQueue>();
        auto instances = std::make_shared<Instances>(
            Instances::Setup{folder / "config.json", DiskFolder{folder / "drivers"}, live, events}, runtime_.blocking_pool());
        comm = comm_state_load(CommPaths::in_folder(folder), std::move(push), clock.clock());
        state = std::shared_ptr<AppState>(
            new AppState{runtime_, std::chrono::steady_clock::now(), live, instances, nullptr, events, nullptr, comm});
        runtime_.start();
        run_comm_ring_task(runtime_.io(), comm);
        auto router = std::make_shared<http::Router>();
        router->add_protected(comm_file_routes(state));
        router->add_protected(http::Route{http::Verb::get, "/ws", nullptr, live_ws_handler(state), 0});
        router->set_fallback([](http::RequestContext&) -> asio::awaitable<http::Response> {
            co_return http::Response{http::Status::not_found, 11};
        });
        server_ = std::make_unique<LoopbackServer>(runtime_, router);
    }
    ~CommServer() {
        server_.reset();
        runtime_.stop();
    }
    unsigned short port() const { return server_->port(); }

    std::shared_ptr<CommState> comm;
    std::shared_ptr<AppState> state;

private:
    AsyncRuntime runtime_;
    std::unique_ptr<LoopbackServer> server_;
};

// One browser page on "/ws". Pushed messages that a test skips over are kept until asked for.
class Page {
public:
    explicit Page(unsigned short port, const std::string& session_token = {})
        : ws_(port, "/ws", session_token.empty() ? std::string() : "vorn_session=" + session_token) {
        // Large requests go out whole at once instead of waiting on delayed acknowledgements.
        ws_.stream().next_layer().socket().set_option(boost::asio::ip::tcp::no_delay(true));
    }

    // Sends one request and returns its reply ("type" and "requestId" removed).
    Json send(Json fields) {
        std::string id = "r" + std::to_string(++last_request_);
        fields["requestId"] = id;
        ws_.send(fields.dump());
        for (;;) {
            Json message = Json::parse(ws_.read());
            if (message.value("type", "") == "result" && message.value("requestId", "") == id) {
                message.erase("type");
                message.erase("requestId");
                return message;
            }
            pushed_.push_back(std::move(message));
        }
    }
    Json request(const std::string& type, Json fields = Json::object()) {
        fields["type"] = type;
        return send(std::move(fields));
    }

    // The next pushed message of that type that `match` accepts; other messages before it stay
    // kept, in order.
    Json next(const std::string& type, const std::function<bool(const Json&)>& match = nullptr) {
        for (auto it = pushed_.begin(); it != pushed_.end(); ++it) {
            if ((*it)["type"] == type && (!match || match(*it))) {
                Json found = std::move(*it);
                pushed_.erase(it);
                return found;
            }
        }
        for (;;) {
            Json message = Json::parse(ws_.read());
            if (message["type"] == type && (!match || match(message))) return message;
            pushed_.push_back(std::move(message));
        }
    }
    Json next_signal(const std::string& signal_type) {
        return next("commSignal", [&](const Json& m) { return m["signalType"] == signal_type; });
    }

    // Kept messages of that type, taken out.
    std::vector<Json> take(const std::string& type) {
        std::vector<Json> out;
        for (auto it = pushed_.begin(); it != pushed_.end();) {
            if ((*it)["type"] == type) {
                out.push_back(std::move(*it));
                it = pushed_.erase(it);
            } else {
                ++it;
            }
        }
        return out;
    }

    // Claims a name for a device and returns the reply.
    Json claim(const std::string& device, const std::string& name) {
        return request("commClaim", Json{{"deviceId", device}, {"name", name}});
    }

    void close() { ws_.stream().close(boost::beast::websocket::close_code::normal); }

private:
    WsClient ws_;
    int last_request_ = 0;
    std::deque<Json> pushed_;
};

class CommTest : public ::testing::Test {
protected:
    CommServer& start(std::shared_ptr<PushState> push = nullptr) {
        server.reset();
        server = std::make_unique<CommServer>(folder, clock, std::move(push));
        return *server;
    }
    std::unique_ptr<Page> page(const std::string& session_token = {}) {
        return std::make_unique<Page>(server->port(), session_token);
    }
    // A page bound to a new person.
    std::unique_ptr<Page> named_page(const std::string& name, const std::string& session_token = {}) {
        auto p = page(session_token);
        Json reply = p->claim("device-" + name, name);
        EXPECT_EQ(reply["name"], name) << reply;
        return p;
    }
    Json read_json(const std::string& file) { return Json::parse(read_file_bytes(folder / file).value_or("null")); }

    TempDir temp_dir{"vorn-comm-"};
    fs::path folder = temp_dir.path();
    FakeCommClock clock;
    std::unique_ptr<CommServer> server;
};

}  // namespace vorn::test
