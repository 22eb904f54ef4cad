// Instances through the API on a loopback port: start time per instance, memory per idle
// instance, action round trip, and state events per second from one driver to a "/ws" client.
// Uses the small lamp driver of the instance tests.
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <random>

#include "server/comm/comm_state.hpp"
#include "server/main/app_state.hpp"
#include "server/main/build_router.hpp"
#include "tests/support/loopback_server.hpp"

namespace fs = std::filesystem;
using namespace vorn;
using Clock = std::chrono::steady_clock;
namespace bhttp = boost::beast::http;

namespace {

// Must stay at 2 or more, since the action calls below go to lamp0 and the burst to lamp1.
constexpr int INSTANCES = 100;
constexpr int ACTION_CALLS = 2000;
constexpr int BURST_STATES = 200000;

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// Nearest rank on a sorted copy, so the caller's order stays. For 100 values and p 0.99, 0.99 * 99
// + 0.5 = 98.51 gives index 98, the second largest; p 0.5 gives index 50. The vector must not be
// empty, because size() - 1 would wrap around.
double percentile(std::vector<double> values, double p) {
    std::sort(values.begin(), values.end());
    std::size_t i = static_cast<std::size_t>(p * static_cast<double>(values.size() - 1) + 0.5);
    return values[std::min(i, values.size() - 1)];
}

// The second field of statm counts resident pages, hence the factor of the page size; the first
// field is read only to get past it. An unreadable file gives 0. The server runs inside this
// process, so its memory is part of the figure.
std::size_t resident_bytes() {
    std::ifstream statm("/proc/self/statm");
    std::size_t pages = 0, resident = 0;
    statm >> pages >> resident;
    return resident * static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
}

// One keep-alive connection, so the round trip measures the server and not the TCP handshake.
class Client {
public:
    Client(unsigned short port, std::string cookie) : stream_(io_), cookie_(std::move(cookie)) {
        stream_.connect(test::tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), port));
        // Sends each small request at once instead of letting Nagle's algorithm hold it back for
        // an acknowledgement, which would show up in the round trips.
        stream_.socket().set_option(test::tcp::no_delay(true));
    }
    // Writes one request and blocks until its whole response is in, so calls on a client never
    // overlap. The reply carries status and body only; its headers stay empty.
    test::Reply post(const std::string& target, const std::string& body) {
        bhttp::request<bhttp::string_body> req{bhttp::verb::post, target, 11};
        req.set(bhttp::field::host, "127.0.0.1");
        if (!cookie_.empty()) req.set(bhttp::field::cookie, cookie_);
        req.body() = body;
        // Sets Content-Length from the body, so this has to come after the body is assigned.
        req.prepare_payload();
        bhttp::write(stream_, req);
        bhttp::response<bhttp::string_body> res;
        // buffer_ is a member because a read may take in bytes past the end of this response, and
        // the next read must start with them.
        bhttp::read(stream_, buffer_, res);
        return test::Reply{res.result_int(), res.body(), {}};
    }

private:
    // Declared before stream_, which is built on it and must be destroyed first. Nothing runs this
    // context: all calls on the stream are blocking ones.
    boost::asio::io_context io_;
    boost::beast::tcp_stream stream_;
    boost::beast::flat_buffer buffer_;
    std::string cookie_;
};

Json lamp(const std::string& id) {
    return Json{{"id", id}, {"driver", "lamp"}, {"connection", {{"transport", "http"}}}, {"settings", Json::object()}};
}

}  // namespace

int main() {
    std::random_device rd;
    fs::path folder = fs::temp_directory_path() / ("vorn-bench-instances-" + std::to_string(rd()));
    fs::create_directories(folder);
    // The drivers are found through the path the compiler was given, so the source tree must still
    // be there at run time.
    fs::copy(fs::path(__FILE__).parent_path().parent_path() / "tests/fixtures/instances/drivers", folder / "drivers",
             fs::copy_options::recursive);
    ::setenv("VORN_ADMIN_FILE", (folder / "admin.json").c_str(), 1);
    ::setenv("ADMIN_USER", "admin", 1);
    ::setenv("ADMIN_PASSWORD", "bench-password-1", 1);

    AsyncRuntime runtime;
    LiveHub live = live_hub_new();
    auto events = std::make_shared<AutomationEventQueue>();
    // The same hub and event queue go into the instances here and into the application state
    // below.
    auto instances = std::make_shared<Instances>(
        Instances::Setup{folder / "config.json", DiskFolder{folder / "drivers"}, live, events}, runtime.blocking_pool());
    auto state = std::shared_ptr<AppState>(
        new AppState{runtime, Clock::now(), live, instances, nullptr, events, nullptr, comm_state_load(nullptr)});
    runtime.start();
    int status = 0;
    {
        // The block destroys the server and the clients before runtime.stop() is called.
        test::LoopbackServer server(runtime, build_router(state));
        std::string cookie;
        test::Reply login = test::request(server.port(), bhttp::verb::post, "/api/login",
                                          Json{{"username", "admin"}, {"password", "bench-password-1"}}.dump());
        // Keeps only the name=value pair: "session=abc; Path=/" is cut at index 11 to
        // "session=abc". After a failed login the cookie stays empty and the client sends no
        // Cookie header.
        if (auto c = login.headers[bhttp::field::set_cookie]; login.status == 200 && !c.empty())
            cookie = std::string(c.substr(0, c.find(';')));
        Client client(server.port(), cookie);

        // Taken once the server is up and the login is done, so their memory is not charged to the
        // instances.
        std::size_t rss_before = resident_bytes();
        std::vector<double> starts;
        for (int i = 0; i < INSTANCES && status == 0; ++i) {
            auto t0 = Clock::now();
            test::Reply r = client.post("/api/instances", lamp("lamp" + std::to_string(i)).dump());
            // Recorded before the status check, so even a failed first start leaves one value for
            // percentile().
            starts.push_back(ms(Clock::now() - t0));
            if (r.status != 200) {
                std::cout << "No figures: the lamp driver does not start (" << r.body << ").\n"
                          << "The driver runtime must be able to run drivers for this benchmark.\n";
                // Ends the loop and skips the figures, while the shutdown and clean-up below still
                // run.
                status = 1;
            }
        }
        if (status == 0) {
            std::this_thread::sleep_for(std::chrono::milliseconds(500));  // let every driver settle idle
            std::size_t rss_after = resident_bytes();
            std::printf("instance start through POST /api/instances (%d instances): median %.2f ms, p99 %.2f ms\n",
                        INSTANCES, percentile(starts, 0.5), percentile(starts, 0.99));
            std::printf("resident memory per idle instance: %.2f MiB\n",
                        static_cast<double>(rss_after - rss_before) / INSTANCES / (1024.0 * 1024.0));

            std::vector<double> trips;
            for (int i = 0; i < ACTION_CALLS; ++i) {
                auto t0 = Clock::now();
                test::Reply r = client.post("/api/instances/lamp0/action/on", "");
                trips.push_back(ms(Clock::now() - t0));
                if (r.status != 200) {
                    std::cout << "action failed: " << r.body << "\n";
                    status = 1;
                    break;
                }
            }
            std::printf("action round trip (%d calls, one keep-alive connection): p50 %.3f ms, p99 %.3f ms\n",
                        ACTION_CALLS, percentile(trips, 0.5), percentile(trips, 0.99));

            // One driver sets a state BURST_STATES times in one action; the page reads as fast as it can.
            test::WsClient ws(server.port(), "/ws", cookie);
            // Read off before the clock starts, one message for each instance, so these do not
            // count as burst traffic.
            for (int i = 0; i < INSTANCES; ++i) ws.read();  // the snapshot
            auto t0 = Clock::now();
            // Returns only when the action has been answered, and nothing is read from the
            // WebSocket until then. Events that pile up beyond the hub's capacity lose their
            // oldest entries, which is why received can end below BURST_STATES.
            client.post("/api/instances/lamp1/action/burst", Json{{"count", BURST_STATES}}.dump());
            long received = 0;
            for (;;) {
                Json m = Json::parse(ws.read(std::chrono::seconds(30)));
                // Passes over other message types and the states of other instances; value()
                // covers a message that has no type.
                if (m.value("type", "") != "state" || m["instanceId"] != "lamp1") continue;
                ++received;
                // The last state ends the loop, not a count of messages: skipping drops the oldest
                // events, so the newest still arrives.
                if (m["state"]["value"] == BURST_STATES) break;
            }
            double seconds = ms(Clock::now() - t0) / 1000.0;
            std::printf("state events from one driver to one /ws client: %.0f per second produced (%d in %.2f s), "
                        "%ld delivered (a page that falls %zu behind skips the oldest)\n",
                        BURST_STATES / seconds, BURST_STATES, seconds, received, LiveHub::CAPACITY);
        }
        // Counted before stop_all(), taking a record with a handle as running. After a failed
        // start this can be fewer than INSTANCES, or 0.
        std::size_t running = state->instances->read([](const std::vector<InstanceRecord>& records) {
            return std::count_if(records.begin(), records.end(), [](const InstanceRecord& r) { return r.handle.has_value(); });
        });
        auto t0 = Clock::now();
        // Blocks the main thread until the coroutine has finished on the runtime's threads, so the
        // runtime must still be running here. get() also rethrows what the coroutine throws.
        asio::co_spawn(runtime.io(), state->instances->stop_all(), asio::use_future).get();
        if (running > 0) std::printf("stopping %zu instances: %.1f ms\n", running, ms(Clock::now() - t0));
    }
    runtime.stop();
    std::error_code ec;
    // The error_code overload keeps a failed removal from throwing and replacing the benchmark's
    // own exit status.
    fs::remove_all(folder, ec);
    return status;
}
