// The drivers folder: written from the built-in drivers at start, keeping what the user changed.
// ".builtin.json" (the ledger) remembers, per driver folder, the hash of the built-in version last
// written or found there; that is how a user's change is told apart from an older built-in version.
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "server/data/folder_source.hpp"

namespace vorn {

struct DriverSeedReport {
    FolderSource folder;
    std::vector<std::string> updated;  // brought up to this version
    std::vector<std::string> kept;     // changed by the user (or unknown to the ledger), left as they are
    unsigned written = 0;              // folders written where there was none
};

struct BuiltinDriver {
    std::string name;
    std::vector<std::pair<std::string, std::string_view>> files;  // (file name, bytes)
};

using BuiltinLedger = std::map<std::string, std::string>;  // folder name -> folder hash

struct DriverCleanReport {
    unsigned removed = 0;
    std::vector<std::string> kept;
};

// Prepares the drivers folder ("drivers", or VORN_DRIVERS used as it is). Never fails: on a write
// error it says so and the run uses the built-in tree.
DriverSeedReport seed_drivers_folder();

// The seeding steps on an explicit folder and tree (what seed_drivers_folder runs on "drivers").
DriverSeedReport seed_drivers_folder_at(const std::filesystem::path& folder, const EmbeddedDir& tree);

std::vector<BuiltinDriver> collect_embedded_driver_files(const EmbeddedDir& tree);
std::string hash_driver_files(std::vector<std::pair<std::string, std::string_view>> files);
std::optional<std::string> hash_driver_folder(const std::filesystem::path& folder);
BuiltinLedger read_builtin_ledger(const std::filesystem::path& drivers_folder);
std::string builtin_ledger_text(const BuiltinLedger& ledger);
// Empty text on success, else the first file-system error.
std::string install_driver_folder(const std::filesystem::path& drivers_folder, const std::string& name,
                                  const std::vector<std::pair<std::string, std::string_view>>& files);

// Removes what the server wrote and nobody changed (uninstall without purge).
DriverCleanReport clean_drivers_folder(const std::filesystem::path& drivers_folder, const EmbeddedDir& tree = EMBEDDED_DRIVERS);

}  // namespace vorn
