#include "server/main/instance_lifecycle.hpp"

#include "common/json_parse.hpp"
#include "server/main/event_sink.hpp"

namespace vorn {

namespace {

// Fixed text for a driver file that can't be read, whatever the cause.
std::string missing_file_text(const std::string& display) { return display + ": No such file or directory (os error 2)"; }

}  // namespace

bool is_plain_id(std::string_view id) {
    if (id.empty()) return false;
    for (unsigned char c : id) {
        bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
        if (!ok) return false;
    }
    return true;
}

std::variant<Json, std::string> read_driver_manifest(const AppState& state, const std::string& driver) {
    if (!is_plain_id(driver)) return "Invalid driver id \"" + driver + "\"";
    std::string relative = driver + "/manifest.json";
    std::string display = folder_file_display(state.drivers, relative);
    auto bytes = read_folder_file(state.drivers, relative);
    if (!bytes) return missing_file_text(display);
    auto manifest = parse_json_guarded(*bytes);
    if (auto* error = std::get_if<std::string>(&manifest)) return display + ": " + *error;
    return manifest;
}

Json driver_config(const SavedInstance& saved) {
    Json config = Json::object();
    config["connection"] = saved.connection;
    config["settings"] = saved.settings.is_null() ? Json::object() : saved.settings;
    return config;
}

std::optional<std::string> utf8_error_text(std::string_view bytes) {
    auto at = [&](std::size_t i) { return static_cast<unsigned char>(bytes[i]); };
    for (std::size_t i = 0; i < bytes.size();) {
        unsigned char b = at(i);
        if (b < 0x80) {
            ++i;
            continue;
        }
        std::size_t width = b >= 0xC2 && b <= 0xDF ? 2 : b >= 0xE0 && b <= 0xEF ? 3 : b >= 0xF0 && b <= 0xF4 ? 4 : 0;
        if (width == 0) return "invalid utf-8 sequence of 1 bytes from index " + std::to_string(i);
        // The second byte's range depends on the lead byte (no overlongs, surrogates or values past U+10FFFF).
        unsigned char lo = 0x80, hi = 0xBF;
        if (b == 0xE0) lo = 0xA0;
        else if (b == 0xED) hi = 0x9F;
        else if (b == 0xF0) lo = 0x90;
        else if (b == 0xF4) hi = 0x8F;
        for (std::size_t k = 1; k < width; ++k) {
            if (i + k >= bytes.size()) return "incomplete utf-8 byte sequence from index " + std::to_string(i);
            unsigned char c = at(i + k);
            bool ok = k == 1 ? (c >= lo && c <= hi) : (c >= 0x80 && c <= 0xBF);
            if (!ok) return "invalid utf-8 sequence of " + std::to_string(k) + " bytes from index " + std::to_string(i);
        }
        i += width;
    }
    return std::nullopt;
}

StartOutcome start_instance(AppState& state, const std::string& instance_id, const SavedInstance& saved,
                            std::shared_ptr<RecentEvents> recent_events, std::shared_ptr<LastError> last_error) {
    Json config = driver_config(saved);
    EventSink sink = make_event_sink(instance_id, state.live, std::move(recent_events), state.automation_events,
                                     std::move(last_error));
    auto manifest = read_driver_manifest(state, saved.driver);
    if (auto* err = std::get_if<std::string>(&manifest)) return {std::nullopt, *err};

    std::string relative = saved.driver + "/driver.js";
    std::string display = folder_file_display(state.drivers, relative);
    auto source = read_folder_file(state.drivers, relative);
    if (!source) return {std::nullopt, missing_file_text(display)};
    if (auto bad = utf8_error_text(*source)) return {std::nullopt, display + ": " + *bad};

    auto started = start_driver_thread(std::get<Json>(manifest), *source, display, config, std::move(sink));
    if (auto* err = std::get_if<std::string>(&started)) return {std::nullopt, *err};
    StartOutcome out;
    out.handle.emplace(std::move(std::get<DriverHandle>(started)));
    // The connection itself happens later on the driver thread: a start says nothing about the device.
    connect_driver(*out.handle);
    return out;
}

CreateOutcome create_instance(AppState& state, const SavedInstance& saved) {
    CreateOutcome out;
    auto manifest = read_driver_manifest(state, saved.driver);
    if (auto* err = std::get_if<std::string>(&manifest)) {
        out.error = *err;
        return out;
    }
    InstanceRecord record;
    record.saved = saved;
    record.manifest = std::move(std::get<Json>(manifest));
    auto started = start_instance(state, saved.id, saved, record.recent_events, record.last_error);
    if (started.handle) record.handle = std::move(started.handle);
    else out.start_error = std::move(started.error);
    out.record = std::move(record);
    return out;
}

asio::awaitable<void> stop_instance(AppState& state, DriverHandle handle) {
    auto job = [handle = std::move(handle)]() mutable { stop_driver(std::move(handle)); };
    return run_blocking(state.runtime.blocking_pool(), std::move(job));
}

void stop_instance_detached(AppState& state, DriverHandle handle) {
    auto job = [handle = std::move(handle)]() mutable {
        try {
            stop_driver(std::move(handle));
        } catch (...) {
            // the thread is gone either way
        }
    };
    asio::post(state.runtime.blocking_pool(), std::move(job));
}

}  // namespace vorn
