// "service-run": what the service manager starts. It supervises the server (a child process of the
// same program, with "--port" and the saved port) until the service is stopped.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "server/service/supervisor.hpp"

namespace vorn {

// Fails with "not started by systemd as a service: ..." when run by hand; else returns once the
// service was stopped.
std::optional<std::string> service_dispatch(const std::filesystem::path& data_folder);

// The server as the service runs it: this program in the data folder, logging into "vorn.log".
SupervisedProgram service_child(const std::filesystem::path& executable, const std::filesystem::path& data_folder);

}  // namespace vorn
