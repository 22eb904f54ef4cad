// Drivers added, replaced and deleted from the admin page. A package is a driver folder's two
// files; it is written the way seeding writes a driver (a side folder renamed into place) and the
// ledger is left alone, so a built-in driver replaced this way counts as the user's from then on.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace vorn {

// Why an upload is refused (the id is no plain folder name, the manifest doesn't parse, isn't an
// object or names another id), or nothing when it may be written.
std::optional<std::string> check_driver_package(std::string_view driver_id, std::string_view manifest_json);

// Writes "manifest.json" and "driver.js" as the folder `driver_id`, replacing any folder there.
// Empty on success, else the file-system error.
std::string write_driver_package(const std::filesystem::path& drivers_folder, const std::string& driver_id,
                                 std::string_view manifest_json, std::string_view driver_js);

enum class DriverRemoval { removed, missing, failed };

// Takes the driver's folder away: renamed aside first, so a half-removed folder is never a driver.
DriverRemoval remove_driver_package(const std::filesystem::path& drivers_folder, const std::string& driver_id,
                                    std::string* error);

}  // namespace vorn
