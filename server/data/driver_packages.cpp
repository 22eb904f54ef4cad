/*
 * Checks, installs and removes driver folders, one per driver id. check_driver_package touches no
 * files and is meant to run before write_driver_package, which joins the id to the folder without
 * checking it again. Writing and removing take the same mutex, because callers may run them on
 * several pool threads at once.
 */
#include "server/data/driver_packages.hpp"

#include <mutex>
#include <system_error>
#include <utility>
#include <vector>

#include "common/json_parse.hpp"
#include "server/data/driver_seed.hpp"
#include "server/main/instance_lifecycle.hpp"

namespace vorn {

namespace fs = std::filesystem;

namespace {

// Writes share the side folders of one driver name: one change of the drivers folder at a time.
std::mutex& packages_mutex() {
    static std::mutex mutex;
    return mutex;
}

}  // namespace

std::optional<std::string> check_driver_package(std::string_view driver_id, std::string_view manifest_json) {
    if (!is_plain_id(driver_id))
        return "Driver id must be letters, numbers, hyphens, or underscores only (no spaces) - e.g. \"my-plug\"";
    auto parsed = parse_json_guarded(manifest_json);
    if (auto* err = std::get_if<std::string>(&parsed)) return "manifest.json is not valid JSON: " + *err;
    const Json& manifest = std::get<Json>(parsed);
    if (!manifest.is_object()) return "manifest.json must hold a JSON object";
    auto id = manifest.find("id");
    // The type is tested before the value is read as a string; a manifest with "id": 5 is refused
    // here like one with no id.
    if (id == manifest.end() || !id->is_string() || id->get<std::string>() != driver_id)
        return "manifest.json must have \"id\": \"" + std::string(driver_id) + "\", the driver id";
    return std::nullopt;
}

std::string write_driver_package(const fs::path& drivers_folder, const std::string& driver_id,
                                 std::string_view manifest_json, std::string_view driver_js) {
    std::vector<std::pair<std::string, std::string_view>> files{{"driver.js", driver_js},
                                                                {"manifest.json", manifest_json}};
    // Held for the whole install, so a removal of the same driver can't run in between.
    std::lock_guard lock(packages_mutex());
    return install_driver_folder(drivers_folder, driver_id, files);
}

DriverRemoval remove_driver_package(const fs::path& drivers_folder, const std::string& driver_id, std::string* error) {
    std::lock_guard lock(packages_mutex());
    fs::path target = drivers_folder / driver_id;
    fs::path aside = drivers_folder / ("." + driver_id + ".old");
    std::error_code ec;
    // symlink_status doesn't follow links, so a link to a folder counts as missing and is left
    // alone, as does a plain file.
    if (!fs::is_directory(fs::symlink_status(target, ec))) return DriverRemoval::missing;
    // Clears what an earlier removal left behind, since a rename onto a folder with content fails.
    // The error is not read here: the rename overwrites ec and decides the outcome.
    fs::remove_all(aside, ec);
    // One rename takes the whole driver away at once; if it fails, the driver's folder is still
    // complete under its own name.
    fs::rename(target, aside, ec);
    if (ec) {
        if (error) *error = ec.message();
        return DriverRemoval::failed;
    }
    // Gone as a driver once renamed; a leftover dot folder is cleared by the next removal or install.
    fs::remove_all(aside, ec);
    return DriverRemoval::removed;
}

}  // namespace vorn
