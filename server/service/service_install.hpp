// "install" and "uninstall": setting the server up as a service that starts with the machine, and
// taking it down again while the data folder with the logins and instances stays.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "server/service/install_files.hpp"
#include "server/service/service_platform.hpp"

namespace vorn {

struct ServiceCommandSetup {
    ServiceManager& services;
    Firewall& firewall;
    std::filesystem::path data_folder;
    std::filesystem::path executable;  // the running program, copied into the program folder
    bool terminal = false;             // standard input is a terminal: logins may be asked for
    std::ostream& out;
    // Gives the old service's process time to let go of the program file.
    std::chrono::milliseconds settle_delay{500};
    // Where the program is installed: root's alone, apart from the data folder the service owns.
    std::filesystem::path program_folder = PROGRAM_FOLDER;
};

inline constexpr const char* SERVICE_DISPLAY_NAME = "Vorn orchestrator (vornix)";
inline constexpr const char* SERVICE_ACCOUNT = "vornix";

// Each returns nullopt on success, else the message that ends the command with exit code 1; what
// the steps before the failing one did stays done.
std::optional<std::string> run_install(const ServiceCommandSetup& setup, const std::vector<std::string>& args);
std::optional<std::string> run_uninstall(const ServiceCommandSetup& setup, const std::vector<std::string>& args);

std::string cannot_manage_services(const std::string& why);

ServiceRegistration service_registration(const std::filesystem::path& program, const std::filesystem::path& data_folder,
                                         std::uint16_t port);

}  // namespace vorn
