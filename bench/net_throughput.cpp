// Throughput of the runtime network modules, end to end into driver code:
//   TCP: a loopback device writes a burst through the driver's TCP transport into onData;
//   dgram: a driver sends datagrams to a loopback peer and waits for every send callback.
// Prints bytes per second and datagrams per second.
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

// The test drivers live in the source tree, found from this file's own path.
inline std::string bench_source_dir() {
    std::string file = __FILE__;
    return file.substr(0, file.rfind("/bench/"));
}
#ifndef VORN_SOURCE_DIR
#define VORN_SOURCE_DIR bench_source_dir()
#endif

#include "tests/runtime/net/loopback_peers.hpp"
#include "tests/runtime/net/socket_drivers.hpp"

using namespace vorn;
using namespace vorn::test;
using Clock = std::chrono::steady_clock;

namespace {

double seconds_since(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

void bench_tcp(std::size_t total) {
    TcpDevice device;
    EventLog log;
    auto handle = start_socket_driver("tcp-lines", log, tcp_connection(device.port(), {{"countOnly", total}}));
    connect_driver(handle);
    auto socket = device.accept_socket();
    if (!socket) {
        std::printf("tcp: the driver never connected\n");
        return;
    }
    std::string chunk(1 << 20, 'x');
    auto start = Clock::now();
    for (std::size_t sent = 0; sent < total; sent += chunk.size()) asio::write(*socket, asio::buffer(chunk));
    auto done = wait_state(handle, "bytes", [](const Json&) { return true; }, std::chrono::seconds(120));
    double elapsed = seconds_since(start);
    if (!done) {
        std::printf("tcp: onData never saw the whole burst within 120 s\n");
        for (auto& e : log.errors()) std::printf("  driver error (%s): %s\n", e.where.c_str(), e.message.c_str());
    } else {
        std::printf("tcp transport into onData: %zu bytes in %.3f s = %.1f MB/s\n", total, elapsed, total / elapsed / 1e6);
    }
    stop_driver(std::move(handle));
}

void bench_dgram(int count) {
    asio::io_context io;
    asio::ip::udp::socket sink(io, asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    sink.set_option(asio::socket_base::receive_buffer_size(8 << 20));
    EventLog log;
    auto handle = start_socket_driver("dgram-probe", log,
                                      Json{{"connection", {{"transport", "none"}}}, {"settings", Json::object()}});
    call(handle, "open");
    auto start = Clock::now();
    call(handle, "blast", {{"count", count}, {"size", 64}, {"port", sink.local_endpoint().port()}});
    auto done = wait_state(handle, "blasted", [](const Json&) { return true; }, std::chrono::seconds(120));
    double elapsed = seconds_since(start);
    if (!done) {
        std::printf("dgram: the sends never all came back\n");
    } else {
        std::printf("dgram send with callbacks: %d datagrams in %.3f s = %.0f datagrams/s\n", count, elapsed, count / elapsed);
    }
    stop_driver(std::move(handle));
}

}  // namespace

// Optional argument: the TCP burst in MiB (default 128).
int main(int argc, char** argv) {
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    std::size_t mib = argc > 1 ? std::stoul(argv[1]) : 128;
    bench_tcp(mib << 20);
    bench_dgram(200000);
    return 0;
}
