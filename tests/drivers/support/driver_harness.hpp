// Runs a built-in driver from the source tree's drivers/ folder in the real runtime, against a
// fake device on loopback (tests/support's TcpDevice) that plays the device's side of the protocol.
#pragma once

#include <boost/asio.hpp>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "runtime/host/encoding.hpp"
#include "runtime/lib/driver_runtime.hpp"
#include "runtime/lib/driver_runtime_testing.hpp"
#include "tests/support/event_log.hpp"
#include "tests/support/tcp_device.hpp"

namespace vorn::drivers_test {

using namespace std::chrono_literals;
namespace asio = boost::asio;
using asio::ip::tcp;

inline std::filesystem::path drivers_dir() { return std::filesystem::path(VORN_SOURCE_DIR) / "drivers"; }

inline std::string read_text(const std::filesystem::path& path) {
    std::ifstream file(path, std::ios::binary);
    if (!file) throw std::runtime_error("cannot read " + path.string());
    std::stringstream out;
    out << file.rdbuf();
    return out.str();
}

// Every driver folder of the tree, in byte order of the names.
inline std::vector<std::string> driver_ids() {
    std::vector<std::string> ids;
    if (!std::filesystem::exists(drivers_dir())) return ids;
    for (auto& entry : std::filesystem::directory_iterator(drivers_dir()))
        if (entry.is_directory() && entry.path().filename().string()[0] != '.') ids.push_back(entry.path().filename());
    std::sort(ids.begin(), ids.end());
    return ids;
}

inline Json manifest_of(const std::string& id) { return Json::parse(read_text(drivers_dir() / id / "manifest.json")); }

// Bytes from a hex listing such as "02 19 0000001D" or "d0ad"; white space only separates, for reading.
inline std::string hex(std::string_view listing) {
    std::string digits;
    for (char c : listing)
        if (!std::isspace(static_cast<unsigned char>(c))) digits += c;
    auto bytes = encoding::hex_to_bytes(digits);
    return std::string(bytes.begin(), bytes.end());
}

using test::EventLog;
using test::StateReport;
using test::TcpDevice;

// A state a conversation expects; `key` names the instance of a per-instance state.
struct ExpectedState {
    std::string id;
    std::optional<std::string> key;
    Json value;
};

// Waits for a new report of the state with its value (or, with StateReport::Any, for the value
// whenever reported); a failure tells the value it has instead.
inline void expect_state(EventLog& events, const ExpectedState& s, StateReport which = StateReport::New) {
    EXPECT_TRUE(events.wait_state(s.id, s.key, s.value, 5s, which))
        << s.id << "#" << s.key.value_or("") << " is " << events.last_state(s.id, s.key).value_or("absent").dump();
}

// A password, key or token must never show in anything the driver reports.
inline void expect_never_shown(const EventLog& events, const std::string& secret) {
    if (secret.empty()) return;
    for (auto& l : events.of<DriverLogEvent>()) EXPECT_EQ(l.text.find(secret), std::string::npos) << "log line: " << l.text;
    for (auto& e : events.of<DriverErrorEvent>()) EXPECT_EQ(e.message.find(secret), std::string::npos) << "error: " << e.message;
    for (auto& st : events.of<DriverStateEvent>()) EXPECT_EQ(st.value.dump().find(secret), std::string::npos) << "state " << st.id;
    for (auto& e : events.of<DriverEmitEvent>())
        EXPECT_EQ(e.params.value_or(nullptr).dump().find(secret), std::string::npos) << "event " << e.id;
}

inline Json tcp_config(unsigned short port, Json settings = Json::object()) {
    return Json{{"connection", {{"transport", "tcp"}, {"host", "127.0.0.1"}, {"port", port}}}, {"settings", std::move(settings)}};
}

// Runs driver timers `factor` times faster while it lives, so polls and keep-alives of tens of
// seconds come round within a test. Make it before the driver starts.
class FastClock {
public:
    explicit FastClock(double factor) { set_driver_clock_speed(factor); }
    ~FastClock() { set_driver_clock_speed(1.0); }
    FastClock(const FastClock&) = delete;
    FastClock& operator=(const FastClock&) = delete;
};

// A built-in driver running in the real runtime.
class RunningDriver {
public:
    RunningDriver(const std::string& id, const Json& config) {
        auto folder = drivers_dir() / id;
        auto started = start_driver_thread(manifest_of(id), read_text(folder / "driver.js"),
                                           (folder / "driver.js").string(), config, events.sink());
        if (auto* failure = std::get_if<std::string>(&started)) throw std::runtime_error(id + ": " + *failure);
        handle_.emplace(std::move(std::get<DriverHandle>(started)));
        connect_driver(*handle_);
    }
    ~RunningDriver() {
        if (handle_) stop_driver(std::move(*handle_));
    }
    // Waits until the driver has handled the opening of one more connection than at the last wait,
    // so an action called next finds it connected (a device's accept can come before that).
    bool wait_connected(std::chrono::milliseconds timeout = 5s) {
        auto until = std::chrono::steady_clock::now() + timeout;
        while (driver_connections_opened(*handle_) <= connections_seen_) {
            if (std::chrono::steady_clock::now() >= until) return false;
            std::this_thread::sleep_for(1ms);
        }
        connections_seen_ = driver_connections_opened(*handle_);
        return true;
    }
    DriverActivity activity() const { return driver_activity(*handle_); }
    // Waits until the driver has handled every byte the device sent on this connection, and the
    // device has every byte the driver wrote meanwhile: nothing more comes of what was said.
    bool wait_settled(TcpDevice& device, std::chrono::milliseconds timeout = 5s) {
        auto sent = device.sent_count();
        if (!wait_activity([sent](const DriverActivity& a) { return a.bytes_received >= sent; }, timeout)) return false;
        return device.wait_received_count(activity().bytes_sent, timeout);
    }
    bool wait_activity(const std::function<bool(const DriverActivity&)>& holds, std::chrono::milliseconds timeout = 5s) {
        auto until = std::chrono::steady_clock::now() + timeout;
        while (!holds(activity())) {
            if (std::chrono::steady_clock::now() >= until) return false;
            std::this_thread::sleep_for(1ms);
        }
        return true;
    }
    // Waits until the driver has run `count` more timer callbacks than `since` counted.
    bool wait_timers_fired(const DriverActivity& since, std::uint64_t count, std::chrono::milliseconds timeout = 5s) {
        auto target = since.timers_fired + count;
        return wait_activity([target](const DriverActivity& a) { return a.timers_fired >= target; }, timeout);
    }
    ActionReply call(const std::string& action, Json params = Json::object()) {
        auto reply = call_driver_action(*handle_, action, std::move(params), boost::asio::use_future);
        if (reply.wait_for(10s) != std::future_status::ready) return ActionReply{false, "timed out"};
        return reply.get();
    }
    EventLog events;

private:
    std::optional<DriverHandle> handle_;
    std::uint64_t connections_seen_ = 0;
};

}  // namespace vorn::drivers_test
