// The "install", "uninstall" and "service-run" commands.
#pragma once

#include <string>
#include <vector>

namespace vorn {

void run_service_command(const std::vector<std::string>& args);

}  // namespace vorn
