// Runs a built-in driver from the source tree's drivers/ folder in the real runtime, against a
// fake device on loopback that plays the device's side of the protocol.
#pragma once

#include <boost/asio.hpp>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "runtime/host/encoding.hpp"
#include "runtime/lib/driver_runtime.hpp"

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

enum class StateReport { New, Any };

// Records everything the driver reports; waits are bounded so a silent driver fails the test.
class EventRecorder {
public:
    EventSink sink() {
        auto self = this;
        return std::make_shared<const std::function<void(DriverEvent)>>([self](DriverEvent e) { self->push(std::move(e)); });
    }
    void push(DriverEvent e) {
        {
            std::lock_guard lock(mutex_);
            events_.push_back(std::move(e));
        }
        changed_.notify_all();
    }
    std::vector<DriverEvent> events() const {
        std::lock_guard lock(mutex_);
        return events_;
    }
    template <class T>
    std::vector<T> all() const {
        std::vector<T> out;
        for (auto& e : events())
            if (auto* t = std::get_if<T>(&e)) out.push_back(*t);
        return out;
    }
    bool wait(const std::function<bool(const EventRecorder&)>& pred, std::chrono::milliseconds timeout = 5s) {
        auto until = std::chrono::steady_clock::now() + timeout;
        while (std::chrono::steady_clock::now() < until) {
            if (pred(*this)) return true;
            std::unique_lock lock(mutex_);
            changed_.wait_for(lock, 5ms);
        }
        return pred(*this);
    }
    bool has_log(const std::string& part) const {
        for (auto& l : all<DriverLogEvent>())
            if (l.text.find(part) != std::string::npos) return true;
        return false;
    }
    std::optional<Json> last_state(const std::string& id, const std::optional<std::string>& key = std::nullopt) const {
        std::optional<Json> out;
        for (auto& s : all<DriverStateEvent>())
            if (s.id == id && s.instance_key == key) out = s.value;
        return out;
    }
    std::vector<DriverEmitEvent> emitted(const std::string& id) const {
        std::vector<DriverEmitEvent> out;
        for (auto& e : all<DriverEmitEvent>())
            if (e.id == id) out.push_back(e);
        return out;
    }
    // Waits for a report of the state newer than the one an earlier wait on it took, and holding
    // `value`: a value left over from an earlier step does not count. With StateReport::Any the
    // value it holds now will do, however old: for a check that something left it unchanged.
    bool wait_state(const std::string& id, const std::optional<std::string>& key, const Json& value,
                    std::chrono::milliseconds timeout = 5s, StateReport which = StateReport::New) {
        std::size_t seen = reports_taken(id, key);
        std::size_t reports = 0;
        bool fresh = wait(
            [&](const EventRecorder& r) {
                std::optional<Json> last;
                reports = 0;
                for (auto& s : r.all<DriverStateEvent>())
                    if (s.id == id && s.instance_key == key) ++reports, last = s.value;
                return (which == StateReport::Any || reports > seen) && last == value;
            },
            timeout);
        if (fresh) take_reports(id, key, reports);
        return fresh;
    }
    bool wait_log(const std::string& part, std::chrono::milliseconds timeout = 5s) {
        return wait([&](const EventRecorder& r) { return r.has_log(part); }, timeout);
    }

private:
    using StateName = std::pair<std::string, std::optional<std::string>>;
    std::size_t reports_taken(const std::string& id, const std::optional<std::string>& key) const {
        std::lock_guard lock(mutex_);
        auto it = taken_.find({id, key});
        return it == taken_.end() ? 0 : it->second;
    }
    void take_reports(const std::string& id, const std::optional<std::string>& key, std::size_t count) {
        std::lock_guard lock(mutex_);
        taken_[{id, key}] = count;
    }

    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<DriverEvent> events_;
    std::map<StateName, std::size_t> taken_;  // per state: how many reports the waits so far have used
};

// A state a conversation expects; `key` names the instance of a per-instance state.
struct ExpectedState {
    std::string id;
    std::optional<std::string> key;
    Json value;
};

// Waits for a new report of the state with its value (or, with StateReport::Any, for the value
// whenever reported); a failure tells the value it has instead.
inline void expect_state(EventRecorder& events, const ExpectedState& s, StateReport which = StateReport::New) {
    EXPECT_TRUE(events.wait_state(s.id, s.key, s.value, 5s, which))
        << s.id << "#" << s.key.value_or("") << " is " << events.last_state(s.id, s.key).value_or("absent").dump();
}

// A password, key or token must never show in anything the driver reports.
inline void expect_never_shown(const EventRecorder& events, const std::string& secret) {
    if (secret.empty()) return;
    for (auto& l : events.all<DriverLogEvent>()) EXPECT_EQ(l.text.find(secret), std::string::npos) << "log line: " << l.text;
    for (auto& e : events.all<DriverErrorEvent>()) EXPECT_EQ(e.message.find(secret), std::string::npos) << "error: " << e.message;
    for (auto& st : events.all<DriverStateEvent>()) EXPECT_EQ(st.value.dump().find(secret), std::string::npos) << "state " << st.id;
    for (auto& e : events.all<DriverEmitEvent>())
        EXPECT_EQ(e.params.value_or(nullptr).dump().find(secret), std::string::npos) << "event " << e.id;
}

// The device's side: accepts one connection at a time, collects what the driver writes and
// writes the bytes a test gives it.
class FakeDevice {
public:
    FakeDevice() : acceptor_(io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
        port_ = acceptor_.local_endpoint().port();
    }
    ~FakeDevice() { drop(); }
    unsigned short port() const { return port_; }

    bool accept(std::chrono::milliseconds timeout = 5s) {
        drop();
        acceptor_.non_blocking(true);
        auto until = std::chrono::steady_clock::now() + timeout;
        while (std::chrono::steady_clock::now() < until) {
            boost::system::error_code ec;
            auto socket = std::make_shared<tcp::socket>(io_);
            acceptor_.accept(*socket, ec);
            if (!ec) {
                socket->non_blocking(false);
                socket_ = socket;
                {
                    std::lock_guard lock(mutex_);
                    received_.clear();
                    received_count_ = 0;
                }
                sent_count_ = 0;
                reader_ = std::thread([this, socket] { read_loop(socket); });
                return true;
            }
            std::this_thread::sleep_for(2ms);
        }
        return false;
    }
    void send(const std::string& bytes) {
        asio::write(*socket_, asio::buffer(bytes));
        sent_count_ += bytes.size();
    }
    // Writes each block on its own, with a pause between, so split frames really arrive split.
    void send_blocks(const std::vector<std::string>& blocks) {
        for (auto& block : blocks) {
            send(block);
            std::this_thread::sleep_for(5ms);
        }
    }
    // Drops the connection, as a device restart would.
    void drop() {
        if (socket_) {
            boost::system::error_code ec;
            socket_->shutdown(tcp::socket::shutdown_both, ec);
            socket_->close(ec);
        }
        if (reader_.joinable()) reader_.join();
        socket_.reset();
    }
    std::string received() const {
        std::lock_guard lock(mutex_);
        return received_;
    }
    // Waits until the driver wrote exactly `bytes` in total since the connection opened.
    bool wait_received(const std::string& bytes, std::chrono::milliseconds timeout = 5s) {
        return wait([&](const std::string& got) { return got == bytes; }, timeout);
    }
    bool wait_contains(const std::string& bytes, std::chrono::milliseconds timeout = 5s) {
        return wait([&](const std::string& got) { return got.find(bytes) != std::string::npos; }, timeout);
    }
    void clear_received() {
        std::lock_guard lock(mutex_);
        received_.clear();
    }
    // Bytes of the current connection, each way; clear_received() leaves them.
    std::uint64_t sent_count() const { return sent_count_; }
    bool wait_received_count(std::uint64_t count, std::chrono::milliseconds timeout = 5s) {
        auto until = std::chrono::steady_clock::now() + timeout;
        std::unique_lock lock(mutex_);
        return changed_.wait_until(lock, until, [&] { return received_count_ >= count; });
    }

private:
    bool wait(const std::function<bool(const std::string&)>& pred, std::chrono::milliseconds timeout) {
        auto until = std::chrono::steady_clock::now() + timeout;
        std::unique_lock lock(mutex_);
        while (!pred(received_)) {
            if (changed_.wait_until(lock, until) == std::cv_status::timeout) return pred(received_);
        }
        return true;
    }
    void read_loop(std::shared_ptr<tcp::socket> socket) {
        char buf[4096];
        for (;;) {
            boost::system::error_code ec;
            auto n = socket->read_some(asio::buffer(buf), ec);
            if (ec) return;
            {
                std::lock_guard lock(mutex_);
                received_.append(buf, n);
                received_count_ += n;
            }
            changed_.notify_all();
        }
    }

    asio::io_context io_;
    tcp::acceptor acceptor_;
    unsigned short port_ = 0;
    std::shared_ptr<tcp::socket> socket_;
    std::thread reader_;
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::string received_;
    std::uint64_t received_count_ = 0;
    std::atomic<std::uint64_t> sent_count_ = 0;
};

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
    bool wait_settled(FakeDevice& device, std::chrono::milliseconds timeout = 5s) {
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
    EventRecorder events;

private:
    std::optional<DriverHandle> handle_;
    std::uint64_t connections_seen_ = 0;
};

}  // namespace vorn::drivers_test
