// The process's road from launch to serving.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "server/util/async.hpp"

namespace vorn {

// Makes the executable's folder the working folder (not for a build inside a "target" folder).
void enter_program_folder();

std::uint16_t resolve_port(const std::vector<std::string>& args);
std::filesystem::path resolve_config_path();

// Runs a command and returns, or starts the server and never returns.
void async_main(AsyncRuntime& runtime, const std::vector<std::string>& args);

}  // namespace vorn
