// Prepares the drivers folder at start and says what it did.
#pragma once

#include <string>
#include <vector>

#include "server/data/folder_source.hpp"

namespace vorn {

struct DriverSeedReport {
    FolderSource folder;
    std::vector<std::string> updated;  // brought up to this version
    std::vector<std::string> kept;     // changed by the user, left as they are
    unsigned written = 0;              // folders written new
};

DriverSeedReport seed_drivers_folder();

}  // namespace vorn
