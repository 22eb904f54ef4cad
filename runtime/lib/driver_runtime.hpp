// The public face of the driver runtime: what the server uses to start a driver instance on a
// thread of its own, connect it, call its actions, read its states and stop it. The knobs and
// read-outs only tests use are in driver_runtime_testing.hpp.
//
// Everything that waits for a driver (its boot, an action's reply, its thread's end) is an
// asynchronous operation: the driver thread posts the result to the caller's own executor. A
// caller that goes away meanwhile (its coroutine cancelled, its io_context destroyed) is dropped
// cleanly and the driver carries on.
#pragma once

#include <boost/asio/async_result.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/parked_completion.hpp"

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
    // What driver_activity() (driver_runtime_testing.hpp) reports, kept by the driver thread.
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

// The outcome of an action call: ok, or the failure text. `stopped` when the driver stopped
// before it answered, or while it ran the call.
struct ActionReply {
    bool ok = false;
    std::string error;
    bool stopped = false;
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

// The completing ends the driver thread holds; see parked_completion.hpp.
using StartCompletion = ParkedCompletion<StartResult>;
using ActionReplyCompletion = ParkedCompletion<boost::system::error_code, ActionReply>;
using StopCompletion = ParkedCompletion<>;

// The sending halves of the operations below.
void launch_driver_thread(Json manifest, std::string source, std::string source_path, Json config, EventSink sink,
                          StartCompletion started);
void send_driver_action(const std::shared_ptr<DriverThread>& thread, std::string action, Json params,
                        ActionReplyCompletion reply);
void stop_driver_thread(const std::shared_ptr<DriverThread>& thread, StopCompletion ended);

// Starts a driver thread; completes with void(StartResult) once its boot finished. A failed start
// completes after its thread has ended.
template <class Token>
auto async_start_driver(Json manifest, std::string source, std::string source_path, Json config, EventSink sink,
                        Token&& token) {
    return boost::asio::async_initiate<Token, void(StartResult)>(
        [](auto handler, Json manifest, std::string source, std::string source_path, Json config, EventSink sink) {
            launch_driver_thread(std::move(manifest), std::move(source), std::move(source_path), std::move(config),
                                 std::move(sink), StartCompletion(std::move(handler)));
        },
        token, std::move(manifest), std::move(source), std::move(source_path), std::move(config), std::move(sink));
}

// Queues the call on the driver thread (when the operation starts) and completes with
// void(error_code, ActionReply) once the driver answered: a thread that ended first answers
// `stopped`; a cancelled wait completes with operation_aborted. No time limit of its own: the
// driver's watchdog bounds how long its thread can keep a call waiting.
template <class Token>
auto call_driver_action(const DriverHandle& handle, std::string action, Json params, Token&& token) {
    return boost::asio::async_initiate<Token, void(boost::system::error_code, ActionReply)>(
        [thread = handle.thread()](auto handler, std::string action, Json params) {
            send_driver_action(thread, std::move(action), std::move(params), ActionReplyCompletion(std::move(handler)));
        },
        token, std::move(action), std::move(params));
}

// Asks the thread to stop; completes with void() once it ran its stop sequence and ended.
template <class Token>
auto async_stop_driver(DriverHandle handle, Token&& token) {
    return boost::asio::async_initiate<Token, void()>(
        [thread = handle.thread()](auto handler) { stop_driver_thread(thread, StopCompletion(std::move(handler))); },
        token);
}

// Blocking forms for tests and tools: they hold the calling thread, so never call them on an
// asynchronous worker or a blocking worker of the server.
StartResult start_driver_thread(const Json& manifest, const std::string& source, const std::string& source_path,
                                const Json& config, EventSink sink);
void stop_driver(DriverHandle handle);

void connect_driver(const DriverHandle& handle);

std::vector<std::pair<std::string, Json>> driver_state_snapshot(const DriverHandle& handle);

// Asks the thread to stop without waiting.
void signal_driver_stop(const DriverHandle& handle);

// Starts a driver straight from a folder holding "manifest.json" and "driver.js".
StartResult load_driver_dir(const std::string& folder, const Json& config, EventSink sink);

// The programs child_process may run, compared exactly with the file a driver names; the server
// sets them at start-up.
void set_allowed_programs(std::vector<std::string> programs);
std::vector<std::string> allowed_programs();
// VORN_ALLOWED_PROGRAMS as a comma-separated list, blanks trimmed; "ping,speedtest" when unset.
std::vector<std::string> allowed_programs_from_env();

}  // namespace vorn
