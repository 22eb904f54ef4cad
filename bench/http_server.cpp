// Prints the speed of the server's HTTP path and of live-message fan-out to "/ws" clients.
// Runs the real server in-process on a free loopback port; the clients run on their own threads.
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <thread>
#include <vector>

#include "server/http/http_server.hpp"
#include "server/live/live_socket.hpp"
#include "server/main/app_state.hpp"
#include "server/main/instances_api.hpp"

using namespace vorn;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
namespace websocket = boost::beast::websocket;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

namespace {

struct LatencyLog {
    std::mutex mutex;
    std::vector<double> micros;
    void add(std::vector<double>& local) {
        std::lock_guard lock(mutex);
        micros.insert(micros.end(), local.begin(), local.end());
    }
    double percentile(double p) {
        if (micros.empty()) return 0;
        std::sort(micros.begin(), micros.end());
        return micros[std::min(micros.size() - 1, static_cast<std::size_t>(p * micros.size()))];
    }
};

// One keep-alive connection sending GET requests back to back until the deadline.
asio::awaitable<void> http_client(unsigned short port, Clock::time_point deadline, std::atomic<long>& done, LatencyLog& log) {
    auto ex = co_await asio::this_coro::executor;
    beast::tcp_stream stream(ex);
    co_await stream.async_connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), asio::use_awaitable);
    bhttp::request<bhttp::empty_body> req{bhttp::verb::get, "/api/health", 11};
    req.set(bhttp::field::host, "127.0.0.1");
    beast::flat_buffer buffer;
    std::vector<double> local;
    while (Clock::now() < deadline) {
        auto start = Clock::now();
        co_await bhttp::async_write(stream, req, asio::use_awaitable);
        bhttp::response<bhttp::string_body> res;
        co_await bhttp::async_read(stream, buffer, res, asio::use_awaitable);
        local.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
        done.fetch_add(1, std::memory_order_relaxed);
    }
    log.add(local);
}

void run_http(unsigned short port, int connections, double seconds) {
    asio::io_context io;
    std::atomic<long> done{0};
    LatencyLog log;
    auto deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
    for (int i = 0; i < connections; ++i) asio::co_spawn(io, http_client(port, deadline, done, log), asio::detached);
    auto start = Clock::now();
    std::vector<std::thread> threads;
    unsigned n = std::min(4u, std::max(1u, std::thread::hardware_concurrency() / 2));
    for (unsigned i = 0; i < n; ++i) threads.emplace_back([&] { io.run(); });
    for (auto& t : threads) t.join();
    double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
    std::printf("GET /api/health, %2d keep-alive connection(s): %9.0f requests/s   p50 %7.1f us   p99 %7.1f us\n",
                connections, done.load() / elapsed, log.percentile(0.50), log.percentile(0.99));
}

// `rate` messages a second from the publisher, or as fast as it can with 0. Paced, the run shows
// whether the pages keep up at that rate (nothing skipped); unpaced, how much gets through at most.
void run_live(AppState& state, unsigned short port, int clients, int messages, int rate) {
    // The sockets of an earlier run are gone first.
    while (state.live.receiver_count() > 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    asio::io_context io;
    std::vector<std::unique_ptr<websocket::stream<beast::tcp_stream>>> sockets;
    for (int i = 0; i < clients; ++i) {
        auto ws = std::make_unique<websocket::stream<beast::tcp_stream>>(io);
        ws->next_layer().connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
        ws->handshake("127.0.0.1", "/ws");
        sockets.push_back(std::move(ws));
    }
    while (state.live.receiver_count() < static_cast<std::size_t>(clients)) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    std::atomic<long> received{0};
    std::vector<int> last_seen(clients, -1);
    std::vector<beast::flat_buffer> buffers(clients);
    std::function<void(int)> read_next = [&](int i) {
        sockets[i]->async_read(buffers[i], [&, i](beast::error_code ec, std::size_t) {
            if (ec) return;
            std::string text = beast::buffers_to_string(buffers[i].data());
            buffers[i].consume(buffers[i].size());
            received.fetch_add(1, std::memory_order_relaxed);
            auto pos = text.find("\"i\":");
            if (pos != std::string::npos) last_seen[i] = std::atoi(text.c_str() + pos + 4);
            if (last_seen[i] < messages - 1) read_next(i);
        });
    };
    for (int i = 0; i < clients; ++i) read_next(i);
    // Several reading threads, so the pages' side keeps up with the server's (each socket has one read at a time).
    std::vector<std::thread> readers;
    for (int t = 0; t < std::min(clients, 6); ++t) readers.emplace_back([&] { io.run(); });
    auto start = Clock::now();
    for (int m = 0; m < messages; ++m) {
        if (rate > 0) {
            // In steps of a millisecond's worth, so the pace holds without a sleep per message.
            auto due = start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(double(m) / rate));
            if (m % std::max(1, rate / 1000) == 0) std::this_thread::sleep_until(due);
        }
        state.live.publish(Json{{"type", "state"}, {"instanceId", "bench"}, {"i", m}});
    }
    double publishing = std::chrono::duration<double>(Clock::now() - start).count();
    for (auto& t : readers) t.join();
    double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
    long expected = static_cast<long>(clients) * messages;
    char pace[48] = "unpaced";
    if (rate > 0) std::snprintf(pace, sizeof pace, "published at %d/s", rate);
    std::printf("live hub, %3d \"/ws\" clients, %6d messages each, %-22s %9.0f messages/s delivered, %ld of %ld skipped"
                " (publishing took %.2f s, the last page done %.2f s later)\n",
                clients, messages, pace, received.load() / elapsed, expected - received.load(), expected, publishing,
                elapsed - publishing);
}

}  // namespace

int main() {
    AsyncRuntime runtime(std::max(2u, std::thread::hardware_concurrency() / 2), 4);
    runtime.start();
    LiveHub live = live_hub_new();
    auto events = std::make_shared<AutomationEventQueue>();
    auto instances = std::make_shared<Instances>(
        Instances::Setup{"/tmp/vorn-bench-config.json", DiskFolder{"/nonexistent"}, live, events}, runtime.blocking_pool());
    auto state = std::shared_ptr<AppState>(
        new AppState{runtime, Clock::now(), live, instances, nullptr, events, nullptr, comm_state_load(nullptr)});
    // The routes without the session gate: this measures the HTTP path itself.
    auto router = std::make_shared<http::Router>();
    router->add_protected(instance_routes(state));
    router->add_protected(http::Route{http::Verb::get, "/ws", nullptr, live_ws_handler(state), 0});
    router->set_fallback([](http::RequestContext&) -> asio::awaitable<http::Response> {
        co_return http::Response{http::Status::not_found, 11};
    });
    auto acceptor = std::make_shared<tcp::acceptor>(runtime.io(), tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    unsigned short port = acceptor->local_endpoint().port();
    // Connections placed as the program places them.
    http::ServeOptions options;
    options.connection_executor = [&runtime] { return runtime.next_connection_executor(); };
    asio::co_spawn(runtime.io(), http::serve(acceptor, router, std::move(options)), asio::detached);
    std::printf("server on 127.0.0.1:%u with %u worker threads\n", port, std::max(2u, std::thread::hardware_concurrency() / 2));

    run_http(port, 1, 3.0);
    run_http(port, 64, 5.0);
    run_live(*state, port, 100, 5000, 0);
    run_live(*state, port, 100, 25000, 5000);  // 500k deliveries a second
    run_live(*state, port, 100, 40000, 8000);  // 800k
    run_live(*state, port, 1, 50000, 0);
    run_live(*state, port, 1, 400000, 200000);
    std::fflush(stdout);
    std::_Exit(0);  // the server has no shutdown path of its own
}
