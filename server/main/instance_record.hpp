// What the server keeps of one configured device instance.
#pragma once

#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "common/json.hpp"
#include "runtime/lib/driver_runtime.hpp"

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

}  // namespace vorn
