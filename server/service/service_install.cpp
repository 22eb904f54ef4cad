#include "server/service/service_install.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <iostream>
#include <thread>

#include "common/store_file.hpp"
#include "server/auth/auth_state.hpp"
#include "server/auth/logins.hpp"
#include "server/service/install_files.hpp"
#include "server/service/service_files.hpp"

namespace vorn {

namespace fs = std::filesystem;

namespace {

// The stores and folders a console installation already has, taken along on the first install.
constexpr const char* brought_along[] = {"admin.json", "config.json", "drivers"};

std::string trim(std::string text) {
    auto blank = [](unsigned char c) { return std::isspace(c) != 0; };
    text.erase(text.begin(), std::find_if_not(text.begin(), text.end(), blank));
    text.erase(std::find_if_not(text.rbegin(), text.rend(), blank).base(), text.end());
    return text;
}

std::string lower(std::string text) {
    for (auto& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

bool same_folder(const fs::path& a, const fs::path& b) {
    std::error_code ec;
    auto canonical = fs::canonical(b, ec);
    return !ec && canonical == a;
}

// Copies the program in and brings the console installation's stores along; nothing in the data
// folder is ever overwritten.
std::optional<std::string> fill_data_folder(const ServiceCommandSetup& setup, const fs::path& program, const fs::path& target) {
    if (auto error = swap_in_executable(program, target); !error.empty()) return error;
    const fs::path home = program.parent_path();
    for (const char* name : brought_along) {
        std::error_code ec;
        const fs::path source = home / name;
        const fs::path destination = setup.data_folder / name;
        if (!fs::exists(fs::symlink_status(source, ec)) || fs::exists(fs::symlink_status(destination, ec))) continue;
        if (auto error = copy_folder_tree(source, destination); !error.empty()) return format_path_error(destination, error);
        setup.out << "Brought along " << source.string() << "\n";
    }
    return std::nullopt;
}

void settle_logins(const ServiceCommandSetup& setup) {
    auto logins = load_logins();
    if (!logins.empty()) {
        if (!setup.terminal) return;
        std::string names;
        for (auto& login : logins) names += (names.empty() ? "" : ", ") + login.username;
        setup.out << "Logins already set up: " << names << ". Keep them? [Y/n]: " << std::flush;
        std::string answer;
        if (!std::getline(std::cin, answer)) answer.clear();
        answer = lower(trim(answer));
        if (answer != "n" && answer != "no") return;
        setup.out << "A username already there gets the new password; a new one is added.\n" << std::flush;
        run_set_login({});
        return;
    }
    if (setup.terminal) {
        setup.out << "Choose a username and password for the admin page:\n" << std::flush;
        run_set_login({});
    } else {
        setup.out << "No login yet: open Vorn's page to choose the admin's name and password.\n";
    }
}

}  // namespace

std::string cannot_manage_services(const std::string& why) {
    return "Cannot manage services (" + why + ") - run this as root (with sudo).";
}

ServiceRegistration service_registration(const fs::path& program, const fs::path& data_folder, std::uint16_t port) {
    ServiceRegistration r;
    r.name = SERVICE_NAME;
    r.display_name = SERVICE_DISPLAY_NAME;
    r.description = "Vorn device orchestrator (vornix) - http://localhost:" + std::to_string(port);
    r.program = program;
    r.arguments = {"service-run"};
    r.working_folder = data_folder;
    r.account = SERVICE_ACCOUNT;
    return r;
}

std::optional<std::string> run_install(const ServiceCommandSetup& setup, const std::vector<std::string>& args) {
    const std::uint16_t port = install_port(args);
    if (auto why = setup.services.check_access()) return cannot_manage_services(*why);

    if (setup.services.exists()) {
        setup.services.stop();
        setup.services.wait_until_stopped();
        if (auto error = setup.services.remove()) return "removing the old service: " + *error;
        std::this_thread::sleep_for(setup.settle_delay);
    }

    std::error_code ec;
    fs::create_directories(setup.data_folder, ec);
    if (ec) return format_path_error(setup.data_folder, ec.message());
    // Logins, keys and camera passwords live here.
    fs::permissions(setup.data_folder, fs::perms::owner_all, ec);
    if (ec) return format_path_error(setup.data_folder, ec.message());

    fs::path program = fs::canonical(setup.executable, ec);
    if (ec) return format_path_error("this executable", ec.message());
    const fs::path target = setup.data_folder / program.filename();
    if (!same_folder(program.parent_path(), setup.data_folder)) {
        if (auto error = fill_data_folder(setup, program, target)) return error;
    }

    fs::current_path(setup.data_folder, ec);
    if (ec) return format_path_error(setup.data_folder, ec.message());
    settle_logins(setup);

    if (auto error = write_file_atomic(setup.data_folder / PORT_FILE, std::to_string(port), FileAccess::OwnerOnly);
        !error.empty())
        return "port: " + error;

    if (auto error = setup.services.give_folder_to_service(setup.data_folder, SERVICE_ACCOUNT)) return *error;
    if (auto error = setup.services.create(service_registration(target, setup.data_folder, port)))
        return "creating the service: " + *error;
    if (auto error = setup.services.start()) return format_start_service_error(*error);

    setup.firewall.delete_rule(SERVICE_NAME);
    setup.firewall.allow_tcp_port(SERVICE_NAME, port);

    setup.out << "\n"
              << "Vorn is installed and running: http://localhost:" << port << "\n"
              << "  files:     " << setup.data_folder.string() << "\n"
              << "  log:       " << (setup.data_folder / LOG_FILE).string() << "\n"
              << "  stop:      " << "sudo systemctl stop " << SERVICE_NAME << "\n"
              << "  uninstall: " << "sudo \"" << target.string() << "\" uninstall   (the files stay)\n"
              << std::flush;
    return std::nullopt;
}

}  // namespace vorn
