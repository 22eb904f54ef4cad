/*
 * Takes a saved instance to a started driver in one coroutine: the manifest and source are read on
 * a blocking worker, then the driver boots, and its connection is requested last. A failed read or
 * boot ends the launch with its text, and a handle is set only after a successful boot. The id
 * check comes before a path is built from the driver's name.
 */
#include "server/main/instance_lifecycle.hpp"

#include <cerrno>

#include "common/ascii_text.hpp"
#include "common/json_parse.hpp"
#include "common/os_error.hpp"
#include "common/utf8.hpp"

namespace vorn {

namespace {

// Fixed text for a driver file that can't be read, whatever the cause.
std::string missing_file_text(const std::string& display) { return display + ": " + os_error_text(ENOENT); }

// A driver's two files as a start needs them; `error` when the source can't be used.
struct DriverFiles {
    // The string alternative is a failure text; a manifest that is itself a JSON string sits in
    // the Json one.
    std::variant<Json, std::string> manifest;
    std::string source;
    std::string display;  // the source's path as texts show it
    std::optional<std::string> error;
};

DriverFiles read_driver_files(const FolderSource& drivers, const std::string& driver) {
    DriverFiles files;
    files.manifest = read_driver_manifest(drivers, driver);
    // The source is not looked at after a manifest failure, so `error` stays empty and a caller
    // must check the manifest first.
    if (std::holds_alternative<std::string>(files.manifest)) return files;
    std::string relative = driver + "/driver.js";
    files.display = folder_file_display(drivers, relative);
    auto source = read_folder_file(drivers, relative);
    if (!source) files.error = missing_file_text(files.display);
    else if (auto bad = utf8_error_text(*source)) files.error = files.display + ": " + *bad;
    else files.source = std::move(*source);
    return files;
}

}  // namespace

bool is_plain_id(std::string_view id) {
    if (id.empty()) return false;
    for (char c : id) {
        bool ok = is_ascii_alnum(c) || c == '-' || c == '_';
        if (!ok) return false;
    }
    return true;
}

std::variant<Json, std::string> read_driver_manifest(const FolderSource& drivers, const std::string& driver) {
    // Without this, an id such as "../x" could lead out of the drivers folder; read_driver_files
    // relies on it too for its own path.
    if (!is_plain_id(driver)) return "Invalid driver id \"" + driver + "\"";
    std::string relative = driver + "/manifest.json";
    std::string display = folder_file_display(drivers, relative);
    auto bytes = read_folder_file(drivers, relative);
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
    // The index counts bytes, not characters: after a two-byte character at the start, a bad byte
    // is reported at index 2.
    for (std::size_t i = 0; i < bytes.size();) {
        Utf8Step step = read_utf8_char(bytes, i);
        if (step.cut_short) return "incomplete utf-8 byte sequence from index " + std::to_string(i);
        if (!step.valid)
            return "invalid utf-8 sequence of " + std::to_string(step.length) + " bytes from index " + std::to_string(i);
        i += step.length;
    }
    return std::nullopt;
}

// `drivers`, `saved` and `sink` are taken by value so they live in the coroutine across its
// awaits; `blocking` is a reference and must outlive the read.
asio::awaitable<Launch> launch_instance(asio::thread_pool& blocking, FolderSource drivers, SavedInstance saved,
                                        EventSink sink) {
    Launch out;
    // The driver id is copied, not moved, and `saved` stays whole for driver_config below.
    auto job = [drivers = std::move(drivers), driver = saved.driver] { return read_driver_files(drivers, driver); };
    DriverFiles files;
    try {
        files = co_await run_blocking(blocking, std::move(job));
    } catch (const std::exception& e) {
        out.error = e.what();
        co_return out;
    }
    if (auto* err = std::get_if<std::string>(&files.manifest)) {
        out.error = *err;
        co_return out;
    }
    // Set before the source is checked, so a launch that fails from here on still gives the
    // manifest.
    out.manifest = std::get<Json>(files.manifest);
    if (files.error) {
        out.error = *files.error;
        co_return out;
    }
    // Bound to a local first: g++ 12 mishandles temporaries inside a co_await expression.
    auto booting = async_start_driver(*out.manifest, std::move(files.source), files.display, driver_config(saved),
                                      std::move(sink), asio::use_awaitable);
    StartResult started = co_await std::move(booting);
    if (auto* err = std::get_if<std::string>(&started)) {
        out.error = *err;
        co_return out;
    }
    out.handle.emplace(std::move(std::get<DriverHandle>(started)));
    // The connection itself happens later on the driver thread: a start says nothing about the device.
    connect_driver(*out.handle);
    co_return out;
}

}  // namespace vorn
