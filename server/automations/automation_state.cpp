// The three store files of macros, automations and settings, and the JSON list helpers.
#include "server/automations/automation_state.hpp"

#include <algorithm>
#include <atomic>

#include "common/clock.hpp"
#include "common/env_path.hpp"
#include "common/store_file.hpp"
#include "server/automations/console_lines.hpp"
#include "server/live/live_hub.hpp"

namespace vorn {

namespace fs = std::filesystem;

namespace {

// Settings keep whatever value the file holds: the settings route replaces it whole, so no
// shape can lose anything. Only a file that isn't JSON at all is set aside.
Json load_settings(const fs::path& path) {
    // Stays an empty object unless the callback below runs, so the caller gets an object even when
    // no value is delivered.
    Json settings = Json::object();
    load_json_store(path, [&settings](Json& value) -> std::optional<std::string> {
        settings = std::move(value);
        return std::nullopt;
    });
    return settings;
}

}  // namespace

std::vector<Json> load_json_list(const fs::path& path) {
    std::vector<Json> out;
    load_json_store(path, [&out](Json& value) -> std::optional<std::string> {
        // The shape is checked before anything is moved, so a refused value leaves `out` empty and
        // is itself still whole.
        if (!value.is_array()) return "not a JSON array";
        out.reserve(value.size());
        for (auto& element : value) out.push_back(std::move(element));
        return std::nullopt;
    });
    return out;
}

// A failed write is only printed: the caller gets no result and carries on, with the file then
// behind what it holds in memory.
void save_json_pretty(const fs::path& path, const Json& value, FileAccess access) {
    std::string error = write_file_atomic(path, to_pretty(value), access);
    if (!error.empty()) print_err_line("Failed to write " + path.string() + ": " + error);
}

void save_json_pretty(const fs::path& path, const std::vector<Json>& list, FileAccess access) {
    Json array = Json::array();
    for (auto& record : list) array.push_back(record);
    save_json_pretty(path, array, access);
}

// Ids are the prefix plus a millisecond time, pushed forward where needed so that no number
// repeats within the process. One counter serves every prefix.
std::string new_record_id(const char* prefix) {
    static std::atomic<std::uint64_t> last{0};
    std::uint64_t now = unix_millis_now();
    std::uint64_t previous = last.load();
    std::uint64_t chosen;
    do {
        // With 1000 handed out last, a call in that same millisecond gets 1001, and one after the
        // clock fell back to 990 gets 1002. When another thread wins the exchange, `previous` is
        // reloaded and the choice is made again.
        chosen = std::max(now, previous + 1);
    } while (!last.compare_exchange_weak(previous, chosen));
    return prefix + std::to_string(chosen);
}

// Replaces the first match in place, so its position in the list stays; an unknown id goes to the
// end. Records without an id compare as null, which equals null, so they match each other.
void upsert_by_id(std::vector<Json>& list, Json record) {
    Json id = id_of(record);
    for (auto& element : list) {
        if (id_of(element) == id) {  // numbers by value (1 equals 1.0), a number never equals a text
            element = std::move(record);
            return;
        }
    }
    list.push_back(std::move(record));
}

Json id_of(const Json& record) {
    if (record.is_object()) {
        auto it = record.find("id");
        if (it != record.end()) return *it;
    }
    return nullptr;
}

void publish_change_event(const LiveHub& live, const std::string& type) { live_publish(live, Json{{"type", type}}); }

// A nullopt leaves its key out altogether, while a JSON null is written as a value. For a repeated
// key the last value present wins.
Json build_json_object(std::vector<std::pair<std::string, std::optional<Json>>> pairs) {
    Json out = Json::object();
    for (auto& [key, value] : pairs)
        if (value) out[key] = std::move(*value);
    return out;
}

// Returns a copy made under the lock, so the caller can use it after other threads change the
// list. A numeric id 5 is not found by the text "5".
std::optional<Json> find_record_by_text_id(Guarded<std::vector<Json>>& list, const std::string& id) {
    std::lock_guard lock(list.mutex);
    for (auto& record : list.value) {
        Json record_id = id_of(record);
        if (record_id.is_string() && record_id.get_ref<const std::string&>() == id) return record;
    }
    return std::nullopt;
}

std::shared_ptr<AutomationState> load_automation_state_from(fs::path macros_path, fs::path automations_path,
                                                            fs::path settings_path) {
    auto state = std::make_shared<AutomationState>();
    state->macros_path = std::move(macros_path);
    state->automations_path = std::move(automations_path);
    state->settings_path = std::move(settings_path);
    // The loads read the paths from `state` because the parameters have been moved from. No lock
    // is taken: nothing else holds the state yet.
    state->settings.value = load_settings(state->settings_path);
    state->macros.value = load_json_list(state->macros_path);
    state->automations.value = load_json_list(state->automations_path);
    return state;
}

std::shared_ptr<AutomationState> load_automation_state() {
    return load_automation_state_from(path_from_env("VORN_MACROS", "macros.json"),
                                      path_from_env("VORN_AUTOMATIONS", "automations.json"),
                                      path_from_env("VORN_SETTINGS", "settings.json"));
}

}  // namespace vorn
