// The device instances: the one owner of their records and of every change to them (add, boot,
// start, stop, remove, call, save). Everything that waits for a driver or the disk is awaited;
// no worker thread is held while a driver boots, answers or stops.
#pragma once

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "server/automations/automation_state.hpp"
#include "server/data/folder_source.hpp"
#include "server/live/live_hub.hpp"
#include "server/main/instance_record.hpp"
#include "server/util/async.hpp"

namespace vorn {

// A driver's states as one object, in first-set order.
Json states_object(const std::vector<std::pair<std::string, Json>>& entries);

// The running driver's states, or the last known ones of a stopped instance.
Json current_states(const InstanceRecord& record);

// The answer to one action call made through the instances.
struct CallOutcome {
    bool found = false;  // no such instance otherwise
    ActionReply reply;   // `stopped` also when the instance wasn't running
};

class Instances : public std::enable_shared_from_this<Instances> {
public:
    struct Setup {
        std::filesystem::path config_path;  // "config.json"
        FolderSource drivers;
        LiveHub live;                                             // drivers' states and events go to the pages
        std::shared_ptr<AutomationEventQueue> automation_events;  // and their events to the automations
    };

    Instances(Setup setup, asio::thread_pool& blocking) : setup_(std::move(setup)), blocking_(blocking) {}

    const FolderSource& drivers() const { return setup_.drivers; }

    // f(const std::vector<InstanceRecord>&) under the list's lock; f must not block or await.
    template <class F>
    decltype(auto) read(F&& f) const {
        std::lock_guard lock(mutex_);
        return std::forward<F>(f)(std::as_const(records_));
    }
    // f(const InstanceRecord*) under the list's lock; nullptr when there is no such instance.
    template <class F>
    decltype(auto) find(std::string_view id, F&& f) const {
        std::lock_guard lock(mutex_);
        return std::forward<F>(f)(find_locked(id));
    }
    // f(InstanceRecord*) under the list's lock; f may change what is saved of the record (label,
    // connection, settings), nothing else.
    template <class F>
    decltype(auto) edit(std::string_view id, F&& f) {
        std::lock_guard lock(mutex_);
        return std::forward<F>(f)(find_locked(id));
    }
    // Adds a record as it is, at the end of the list.
    void adopt(InstanceRecord record);

    // Starts every instance saved in "config.json", one after the other, and prints each outcome.
    // One that fails stays in the list, stopped, so the next save keeps it in the file.
    asio::awaitable<void> boot();

    // Adds and starts an instance and saves the list. The refusal text otherwise; a record whose
    // driver failed to start is kept, stopped (it reaches the file with the next save).
    asio::awaitable<std::optional<std::string>> add(SavedInstance saved);
    // Starts a stopped instance and saves the list; the refusal or failure text otherwise.
    asio::awaitable<std::optional<std::string>> start(std::string id);
    // Stops a running instance, waits for its driver thread's end and saves the list.
    asio::awaitable<std::optional<std::string>> stop(std::string id);
    // Removes an instance (stopping its driver first) and saves the list; false when there is none.
    asio::awaitable<bool> remove(std::string id);

    // Calls an action and waits for the driver's answer.
    asio::awaitable<CallOutcome> call(std::string id, std::string action, Json params);
    // Queues an action call and returns at once: `reply` runs on its own executor with
    // void(error_code, ActionReply). False (nothing queued) when the instance isn't running.
    template <class Handler>
    bool send_call(std::string_view id, std::string action, Json params, Handler&& reply) {
        std::lock_guard lock(mutex_);
        InstanceRecord* record = find_locked(id);
        if (!record || !record->handle) return false;
        call_driver_action(*record->handle, std::move(action), std::move(params), std::forward<Handler>(reply));
        return true;
    }

    // Writes "config.json" on a blocking worker.
    asio::awaitable<void> save();

    // Stops every running driver and waits for their threads' ends; the records stay, stopped.
    asio::awaitable<void> stop_all();

private:
    InstanceRecord* find_locked(std::string_view id);
    const InstanceRecord* find_locked(std::string_view id) const;
    EventSink sink_for(const InstanceRecord& record) const;
    asio::awaitable<void> stop_driver_of(std::optional<DriverHandle> handle);
    void write_file();

    const Setup setup_;
    asio::thread_pool& blocking_;

    // Lock order: save_mutex_, then mutex_, then a record's RecentEvents or LastError mutex, then
    // the driver runtime's own locks (a call is queued under mutex_). mutex_ is held only for short
    // copies and updates: never across an await, a driver start or stop, or a file write.
    std::mutex save_mutex_;  // keeps "config.json" writes in the order of their copies
    mutable std::mutex mutex_;
    std::vector<InstanceRecord> records_;
};

}  // namespace vorn
