// Driver instance start-up: time per start (median, p99) and resident memory per idle instance,
// for 100 instances of the small test driver started one after another.
#include <algorithm>
#include <chrono>
#include <ctime>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "runtime/lib/driver_runtime.hpp"

namespace {

long rss_kib() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
    return -1;
}

// CPU time of all the process's threads: a figure that holds up on a busy machine, where the
// wall times above also count the waits for a core.
double process_cpu_ms() {
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return double(t.tv_sec) * 1e3 + double(t.tv_nsec) / 1e6;
}

double percentile(std::vector<double> v, double p) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[std::min(v.size() - 1, std::size_t(p * double(v.size() - 1) + 0.5))];
}

}  // namespace

int main(int argc, char** argv) {
    int count = argc > 1 ? std::atoi(argv[1]) : 100;
    // The source tree, from this file's own path.
    std::string root = std::filesystem::path(__FILE__).parent_path().parent_path().string();
    std::string folder = root + "/tests/fixtures/drivers/test-echo";
    std::ifstream manifest_file(folder + "/manifest.json"), source_file(folder + "/driver.js");
    std::stringstream manifest_text, source;
    manifest_text << manifest_file.rdbuf();
    source << source_file.rdbuf();
    vorn::Json manifest = vorn::Json::parse(manifest_text.str());
    vorn::Json config{{"connection", {{"transport", "none"}}}, {"settings", vorn::Json::object()}};
    auto sink = std::make_shared<const std::function<void(vorn::DriverEvent)>>([](vorn::DriverEvent) {});

    {  // warm-up: the engine's process-wide start is paid once
        auto first = vorn::start_driver_thread(manifest, source.str(), folder + "/driver.js", config, sink);
        if (auto* h = std::get_if<vorn::DriverHandle>(&first)) vorn::stop_driver(std::move(*h));
    }

    long rss_before = rss_kib();
    double cpu_before = process_cpu_ms();
    std::vector<vorn::DriverHandle> handles;
    std::vector<double> times;
    for (int i = 0; i < count; ++i) {
        auto began = std::chrono::steady_clock::now();
        auto started = vorn::start_driver_thread(manifest, source.str(), folder + "/driver.js", config, sink);
        times.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - began).count());
        if (auto* failure = std::get_if<std::string>(&started)) {
            std::fprintf(stderr, "start failed: %s\n", failure->c_str());
            return 1;
        }
        handles.push_back(std::move(std::get<vorn::DriverHandle>(started)));
    }
    double cpu_ms = process_cpu_ms() - cpu_before;
    long rss_after = rss_kib();

    auto began = std::chrono::steady_clock::now();
    for (auto& h : handles) vorn::stop_driver(std::move(h));
    double stop_ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - began).count();

    std::printf("instances: %d\n", count);
    std::printf("start per instance: median %.2f ms, p99 %.2f ms\n", percentile(times, 0.5), percentile(times, 0.99));
    std::printf("CPU time per start (all threads): %.2f ms\n", cpu_ms / count);
    std::printf("resident memory per idle instance: %.2f MiB\n", double(rss_after - rss_before) / 1024.0 / count);
    std::printf("stop of all instances: %.1f ms\n", stop_ms);
    return 0;
}
