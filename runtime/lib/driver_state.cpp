/*
 * Holds what a driver shows to other threads and the process-wide list of programs that
 * run_exec_file() checks a request against. Entries and program names are guarded by mutexes and
 * handed out as copies, so a caller never holds a reference into data another thread may change.
 * The stop stamp needs no lock because it is set by a single atomic exchange.
 */
#include <cstdlib>
#include <shared_mutex>

#include "runtime/lib/driver_runtime.hpp"

namespace vorn {

void DriverState::set(const std::string& key, Json value) {
    std::lock_guard lock(mutex_);
    // A linear search keeps keys unique and in the order they were first set; a known key has its
    // value replaced in place.
    for (auto& [k, v] : entries_) {
        if (k == key) {
            v = std::move(value);
            return;
        }
    }
    entries_.emplace_back(key, std::move(value));
}

std::vector<std::pair<std::string, Json>> DriverState::snapshot() const {
    std::lock_guard lock(mutex_);
    return entries_;
}

std::uint64_t Watchdog::now_stamp() const {
    auto elapsed = std::chrono::steady_clock::now() - started;
    // The 1 added keeps a stamp from being 0, which request_stop() takes as unset: a stop within
    // the first millisecond gives 1, one after 250 ms gives 251.
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count()) + 1;
}

void Watchdog::request_stop() {
    std::uint64_t unset = 0;
    // Later requests find a non-zero stamp and leave it, so it keeps the time of the first.
    stop_requested.compare_exchange_strong(unset, now_stamp());
}

namespace {
std::shared_mutex programs_mutex;
std::vector<std::string> programs;
}  // namespace

void set_allowed_programs(std::vector<std::string> list) {
    std::unique_lock lock(programs_mutex);
    programs = std::move(list);
}

std::vector<std::string> allowed_programs() {
    std::shared_lock lock(programs_mutex);
    return programs;
}

std::vector<std::string> allowed_programs_from_env() {
    const char* value = std::getenv("VORN_ALLOWED_PROGRAMS");
    std::string text = value ? value : "ping,speedtest";
    std::vector<std::string> out;
    std::size_t start = 0;
    // Goes one step past the end so that the last piece, which no comma closes, is taken too:
    // "ping, speedtest" gives "ping" and "speedtest". Blank pieces are dropped.
    for (std::size_t i = 0; i <= text.size(); ++i) {
        if (i < text.size() && text[i] != ',') continue;
        std::string piece = text.substr(start, i - start);
        start = i + 1;
        auto b = piece.find_first_not_of(" \t\r\n\f\v");
        if (b == std::string::npos) continue;
        auto e = piece.find_last_not_of(" \t\r\n\f\v");
        out.push_back(piece.substr(b, e - b + 1));
    }
    return out;
}

}  // namespace vorn
