// The "install", "uninstall" and "service-run" commands.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "server/service/service_platform.hpp"

namespace vorn {

// Takes the arguments from the command word on; on failure prints the message on standard error
// and ends the process with exit code 1.
void run_service_command(const std::vector<std::string>& args);

// The same on the given platform; returns the failure's message.
std::optional<std::string> run_service_command_with(const std::vector<std::string>& args, ServiceManager& services,
                                                    Firewall& firewall);

}  // namespace vorn
