/*
 * Picks the command by its first word and reports how it ended. run_service_command supplies the
 * systemd and firewall objects, while run_service_command_with gathers the paths and the terminal
 * state that install and uninstall share. An error comes back as text or as an exception, and both
 * end in the same message.
 */
#include "server/service/service_command.hpp"

#include <unistd.h>

#include <cstdlib>
#include <iostream>

#include "server/service/linux_firewall.hpp"
#include "server/service/service_files.hpp"
#include "server/service/service_install.hpp"
#include "server/service/service_run.hpp"
#include "server/service/systemd_service_manager.hpp"

namespace vorn {

namespace fs = std::filesystem;

std::optional<std::string> run_service_command_with(const std::vector<std::string>& args, ServiceManager& services,
                                                    Firewall& firewall) {
    if (args.empty()) return "no service command";
    const std::string& word = args.front();
    // Branches off before the setup is built: the supervisor needs only the data folder, not the
    // service manager or the firewall.
    if (word == "service-run") return service_dispatch(data_folder());

    std::error_code ec;
    fs::path executable = fs::read_symlink("/proc/self/exe", ec);
    if (ec) return format_path_error("this executable", ec.message());
    // Absolute: the unit's folder settings must be, and install changes into the folder.
    fs::path data = fs::absolute(data_folder(), ec);
    if (ec) return format_path_error(data_folder(), ec.message());
    // The settle delay and program folder keep their defaults.
    ServiceCommandSetup setup{services, firewall, data, executable, ::isatty(STDIN_FILENO) == 1, std::cout};
    if (word == "install") return run_install(setup, args);
    if (word == "uninstall") return run_uninstall(setup, args);
    return "unknown service command: " + word;
}

void run_service_command(const std::vector<std::string>& args) {
    std::optional<std::string> error;
    try {
        // Built inside the try, so that a throwing constructor is reported too.
        SystemdServiceManager services(SERVICE_NAME);
        LinuxFirewall firewall;
        error = run_service_command_with(args, services, firewall);
    } catch (const std::exception& e) {
        error = e.what();
    }
    if (!error) return;
    // Progress lines come out before the error.
    std::cout << std::flush;
    std::cerr << *error << "\n" << std::flush;
    std::exit(1);
}

}  // namespace vorn
