// Turning saved instances into running drivers and back.
#pragma once

#include "server/main/app_state.hpp"

namespace vorn {

// Starts every instance of the configuration file, one after the other. Blocks; run on a blocking worker.
void boot_saved_instances(AppState& state);

}  // namespace vorn
