// The one shared object every protected handler and long-running task receives.
#pragma once

#include <chrono>
#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/lib/driver_runtime.hpp"
#include "server/automations/automation_state.hpp"
#include "server/cameras/camera_store.hpp"
#include "server/comm/comm_state.hpp"
#include "server/data/folder_source.hpp"
#include "server/live/live_hub.hpp"
#include "server/util/async.hpp"
#include "server/util/json.hpp"

namespace vorn {

// The stored form of a configured device instance.
struct SavedInstance {
    std::string id;
    std::string driver;
    std::optional<std::string> label;
    Json connection;  // null when absent
    Json settings;    // null when absent
};

// The last 50 events of an instance, oldest first; shared with its event sink.
struct RecentEvents {
    static constexpr std::size_t LIMIT = 50;
    std::mutex mutex;
    std::deque<Json> events;
};

// The last driver error or start failure; shared with the event sink.
struct LastError {
    std::mutex mutex;
    std::optional<std::string> text;
};

struct InstanceRecord {
    SavedInstance saved;
    Json last_states = Json::object();  // shown while stopped
    Json manifest;
    std::optional<DriverHandle> handle;  // present exactly while running
    std::shared_ptr<RecentEvents> recent_events = std::make_shared<RecentEvents>();
    std::shared_ptr<LastError> last_error = std::make_shared<LastError>();
};

// Held only for short copies and updates: never across a driver start or stop, a file write or an await.
struct InstanceList {
    std::mutex mutex;
    std::vector<InstanceRecord> records;

    // The record with this id, or nullptr; the caller holds `mutex`.
    InstanceRecord* find(std::string_view id) {
        for (auto& r : records)
            if (r.saved.id == id) return &r;
        return nullptr;
    }
};

struct AppState {
    AsyncRuntime& runtime;
    std::filesystem::path config_path;
    std::shared_ptr<AutomationState> automations;
    std::shared_ptr<CameraStore> cameras;
    FolderSource drivers;
    std::chrono::steady_clock::time_point started_at;
    LiveHub live;
    std::shared_ptr<AutomationEventQueue> automation_events;
    std::shared_ptr<CommState> comm;
    InstanceList instances;
    std::mutex config_write_mutex;  // keeps "config.json" writes in the order of their copies
};

}  // namespace vorn
