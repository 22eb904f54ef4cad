// The public face of the driver runtime: what the server uses to start a driver instance on a
// thread of its own, connect it, call its actions, read its states and stop it.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

namespace vorn {

using Json = nlohmann::ordered_json;

// What a driver reports to its instance.
struct DriverStateEvent {
    std::string id;
    std::optional<std::string> instance_key;
    Json value;
};
struct DriverEmitEvent {
    std::string id;
    std::optional<Json> params;
};
struct DriverErrorEvent {
    std::string where;
    std::string message;
};
struct DriverLogEvent {
    std::string text;
};
using DriverEvent = std::variant<DriverStateEvent, DriverEmitEvent, DriverErrorEvent, DriverLogEvent>;

// Called synchronously on the driver thread for every event; must be thread-safe.
using EventSink = std::shared_ptr<const std::function<void(DriverEvent)>>;

// The states of one driver: key ("id" or "id#instanceKey") to value, in first-set order.
class DriverState {
public:
    void set(const std::string& key, Json value);
    std::vector<std::pair<std::string, Json>> snapshot() const;

    // How many TCP connections the driver has been told of (its onConnect has run).
    std::atomic<std::uint64_t> connections_opened{0};
    // What driver_activity() reports, kept by the driver thread.
    std::atomic<std::uint64_t> timers_fired{0};
    std::atomic<std::uint64_t> live_timers{0};
    std::atomic<std::uint64_t> bytes_received{0};
    std::atomic<std::uint64_t> bytes_sent{0};

private:
    mutable std::mutex mutex_;
    std::vector<std::pair<std::string, Json>> entries_;
};

// Shared by the handle and the driver thread; time stamps are milliseconds since `started` plus one.
struct Watchdog {
    std::chrono::steady_clock::time_point started = std::chrono::steady_clock::now();
    std::atomic<std::uint64_t> busy_since{0};
    std::atomic<std::uint64_t> stop_requested{0};
    std::atomic<bool> interrupted{false};

    std::uint64_t now_stamp() const;
    void request_stop();  // stamps stop_requested once
};

// The outcome of an action call: empty text on success, else the failure text.
struct ActionReply {
    bool ok = false;
    std::string error;
};

struct DriverThread;  // the runtime's own record of a running driver thread

// The server's hold on a running driver thread. Move-only; dropping it asks the thread to stop.
class DriverHandle {
public:
    DriverHandle(Json manifest, std::shared_ptr<DriverThread> thread);
    DriverHandle(DriverHandle&&) noexcept;
    DriverHandle& operator=(DriverHandle&&) noexcept;
    ~DriverHandle();

    const Json& manifest() const { return manifest_; }
    std::shared_ptr<DriverThread> thread() const { return thread_; }

private:
    Json manifest_;
    std::shared_ptr<DriverThread> thread_;
};

using StartResult = std::variant<DriverHandle, std::string>;

// Starts a driver thread and blocks until its boot finished. Never call on an async worker.
StartResult start_driver_thread(const Json& manifest, const std::string& source, const std::string& source_path,
                                const Json& config, EventSink sink);

void connect_driver(const DriverHandle& handle);

// Sends the call and returns at once. The future throws std::future_error (broken promise) when
// the thread ended before answering: callers treat that as a stopped instance.
std::future<ActionReply> call_driver_action(const DriverHandle& handle, const std::string& action, Json params);

std::vector<std::pair<std::string, Json>> driver_state_snapshot(const DriverHandle& handle);

// How many TCP connections the driver has handled the opening of so far.
std::uint64_t driver_connections_opened(const DriverHandle& handle);

// What a driver thread has handled so far, with the promise jobs each message queued. Tests wait
// on it to know a driver is done with what it was given, instead of guessing a time.
struct DriverActivity {
    std::uint64_t timers_fired = 0;    // timer callbacks run
    std::uint64_t live_timers = 0;     // timers started and neither cancelled nor run out
    std::uint64_t bytes_received = 0;  // of the current TCP connection, handed to the driver
    std::uint64_t bytes_sent = 0;      // of the current TCP connection, queued for the device
};
DriverActivity driver_activity(const DriverHandle& handle);

// Blocks until the thread has run its stop sequence and ended.
void stop_driver(DriverHandle handle);

// Asks the thread to stop without waiting.
void signal_driver_stop(const DriverHandle& handle);

// Starts a driver straight from a folder holding "manifest.json" and "driver.js".
StartResult load_driver_dir(const std::string& folder, const Json& config, EventSink sink);

// How long one message's driver code may run before it is interrupted: 10 s. Tests shorten it;
// not a user setting.
void set_driver_time_limit(std::chrono::milliseconds limit);
std::chrono::milliseconds driver_time_limit();

// How fast driver timers run against real time: 1 normally. Tests raise it so a 30 s poll or a
// 10 s keep-alive comes round in milliseconds; not a user setting.
void set_driver_clock_speed(double factor);
double driver_clock_speed();

void set_allowed_programs(std::vector<std::string> programs);
std::vector<std::string> allowed_programs();
std::vector<std::string> allowed_programs_from_env();

}  // namespace vorn
