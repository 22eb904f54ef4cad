// Macros, automations and location settings: the shared in-memory state, its three store files,
// and the two long-running loops (driver events, the 20-second schedule) that run them.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "common/async_queue.hpp"
#include "common/json.hpp"
#include "common/store_file.hpp"

namespace vorn {

struct AppState;
class LiveHub;

// One driver event on its way to the automations: (instance id, event id).
struct AutomationEvent {
    std::string instance_id;
    std::string event_id;
};
using AutomationEventQueue = AsyncQueue<AutomationEvent>;

// A value and the plain mutex that guards it; held only for short copies and updates.
template <class T>
struct Guarded {
    std::mutex mutex;
    T value{};
};

// Sunrise and sunset ("HH:MM" local) of one local date ("%Y-%m-%d"); none in polar day or night.
struct SunTimesCache {
    std::string date;
    std::optional<std::string> sunrise;
    std::optional<std::string> sunset;
};

// Record id text -> the minute stamp ("2026-03-01T06:45") in which its time trigger last fired.
using FiredStamps = std::unordered_map<std::string, std::string>;

// Hands one device action to an instance: nullopt once it is queued, else the refusal text.
// The runners go through this so their logic can be exercised without a running driver.
using ActionDispatch = std::function<std::optional<std::string>(
    AppState& state, const std::string& instance_id, const std::string& action_id, const Json& params,
    const std::string& label)>;

struct AutomationState {
    std::filesystem::path macros_path;
    std::filesystem::path automations_path;
    std::filesystem::path settings_path;
    Guarded<std::vector<Json>> macros;       // in file order
    Guarded<std::vector<Json>> automations;  // in file order
    Guarded<Json> settings;                  // the object the file held; {} when nothing usable
    Guarded<std::optional<SunTimesCache>> sun_times;
    Guarded<FiredStamps> fired_automations;
    Guarded<FiredStamps> fired_macros;
    ActionDispatch dispatch_action;  // empty: call_instance_action
};

// Paths from VORN_MACROS, VORN_AUTOMATIONS, VORN_SETTINGS, else the fixed names in the working folder.
std::shared_ptr<AutomationState> load_automation_state();
std::shared_ptr<AutomationState> load_automation_state_from(std::filesystem::path macros_path,
                                                            std::filesystem::path automations_path,
                                                            std::filesystem::path settings_path);

// The elements of the JSON array a file holds; empty when the file is missing. A file that is there
// but holds no array (unreadable, not UTF-8, not JSON, another value) is reported and set aside so
// the next save doesn't destroy it.
std::vector<Json> load_json_list(const std::filesystem::path& path);

// Rewrites the file with the two-space pretty form; a failure is printed and otherwise ignored.
void save_json_pretty(const std::filesystem::path& path, const Json& value,
                      FileAccess access = FileAccess::KeepExisting);
void save_json_pretty(const std::filesystem::path& path, const std::vector<Json>& list,
                      FileAccess access = FileAccess::KeepExisting);

// "<prefix><Unix millis>" ("macro-", "auto-", "cam-"), kept apart from the previous id of the
// process when two records are made in the same millisecond.
std::string new_record_id(const char* prefix);

// The record's "id" member; null when it has none or is no object.
Json id_of(const Json& record);

// Replaces the first element whose "id" equals the record's (JSON equality), else appends.
void upsert_by_id(std::vector<Json>& list, Json record);

// Sends {"type": <type>} to every open live socket.
void publish_change_event(const LiveHub& live, const std::string& type);

// An object of the pairs that carry a value, in the order given.
Json build_json_object(std::vector<std::pair<std::string, std::optional<Json>>> pairs);

// The first record whose "id" is a text equal to `id`, copied out under the list's lock.
std::optional<Json> find_record_by_text_id(Guarded<std::vector<Json>>& list, const std::string& id);

void spawn_event_loop(std::shared_ptr<AppState> state, std::shared_ptr<AutomationEventQueue> events);
void spawn_schedule_loop(std::shared_ptr<AppState> state);

}  // namespace vorn
