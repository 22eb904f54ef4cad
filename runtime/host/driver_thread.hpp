// The body of a driver thread: its own single-threaded io_context, the setup and boot, then one
// HostMsg at a time until Stop, then the teardown.
#pragma once

#include "runtime/host/driver_host.hpp"

namespace vorn {

void run_driver_thread(DriverThreadArgs args);

}  // namespace vorn
