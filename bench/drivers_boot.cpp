// Start-up with the whole catalogue: one instance of each built-in driver saved in config.json, each
// device at a loopback port that takes the connection and hangs up (the cloud drivers' proxy is a
// closed loopback port). Times the real vornix from its start to every instance listed in
// "/api/instances" as running or, in "/api/health", with an error text; the median of a few starts.
//   cmake -S . -B build -DVORN_BENCH=ON && ninja -C build bench_drivers_boot && build/bench/bench_drivers_boot [starts]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "tests/program/catalogue_instances.hpp"
#include "tests/program/contact_ports.hpp"
#include "tests/program/vornix_process.hpp"
#include "tests/support/temp_dir.hpp"

using namespace vorn;
using namespace vorn::program_test;
namespace http = boost::beast::http;

namespace {

unsigned short closed_port() {
    boost::asio::io_context io;
    boost::asio::ip::tcp::acceptor acceptor(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
    return acceptor.local_endpoint().port();  // nothing listens once the acceptor is gone
}

// How many of `ids` are listed running or have an error text; -1 when the API did not answer.
int settled(const Api& api, std::size_t count) {
    auto listed = api.get_json("/api/instances");
    auto health = api.get_json("/api/health");
    if (!listed || !health) return -1;
    std::size_t done = 0;
    for (auto& h : health->value("health", Json::array()))
        if (h.value("running", false) || (h.contains("lastError") && h["lastError"].is_string())) ++done;
    return listed->size() == count ? static_cast<int>(done) : 0;
}

}  // namespace

int main(int argc, char** argv) {
    int starts = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
    auto drivers = built_in_drivers(VORN_SOURCE_DIR);
    ContactPorts ports(drivers.size());
    test::TempDir folder("vorn-bench-boot-");
    Environment env = {{"HTTPS_PROXY", "http://127.0.0.1:" + std::to_string(closed_port())}, {"NO_PROXY", "127.0.0.1,localhost"}};
    {
        VornixProcess program(VORNIX_PROGRAM, folder.path(), env);
        Api api(program.port());
        if (!api.sign_in()) {
            std::fprintf(stderr, "sign-in failed\n");
            return 1;
        }
        for (std::size_t i = 0; i < drivers.size(); ++i) {
            auto added = api.call(http::verb::post, "/api/instances",
                                  add_instance_body(drivers[i], "bench-" + drivers[i].id, i, ports.port(i)).dump());
            if (added.status != 200) std::fprintf(stderr, "%s: not added: %s\n", drivers[i].id.c_str(), added.body.c_str());
        }
    }
    std::vector<double> listening_ms, booted_ms;
    for (int s = 0; s < starts; ++s) {
        VornixProcess program(VORNIX_PROGRAM, folder.path(), env);
        auto listening = std::chrono::steady_clock::now();
        Api api(program.port());
        if (!api.sign_in()) return 1;
        // Polled as tightly as the API answers: the figure is the first answer that shows them all.
        while (settled(api, drivers.size()) != static_cast<int>(drivers.size())) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));  // between polls, so the poll stays light
            if (!program.alive()) {
                std::fprintf(stderr, "vornix %s\n%s\n", program.exit_text().c_str(), program.output_tail().c_str());
                return 1;
            }
        }
        auto booted = std::chrono::steady_clock::now();
        listening_ms.push_back(std::chrono::duration<double, std::milli>(listening - program.started_at).count());
        booted_ms.push_back(std::chrono::duration<double, std::milli>(booted - program.started_at).count());
    }
    auto median = [](std::vector<double> v) {
        std::sort(v.begin(), v.end());
        return v[v.size() / 2];
    };
    std::printf("%zu built-in drivers booted at start (one instance each, loopback, saved in config.json), %d starts, %u cores:\n",
                drivers.size(), starts, std::thread::hardware_concurrency());
    std::printf("  port open after   median %8.1f ms  (min %.1f)\n", median(listening_ms),
                *std::min_element(listening_ms.begin(), listening_ms.end()));
    std::printf("  all listed after  median %8.1f ms  (min %.1f)\n", median(booted_ms), *std::min_element(booted_ms.begin(), booted_ms.end()));
    return 0;
}
