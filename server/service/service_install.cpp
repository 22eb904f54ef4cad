#include "server/service/service_install.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <algorithm>
#include <cctype>
#include <iostream>
#include <thread>

#include "common/ascii_text.hpp"
#include "common/os_error.hpp"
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
    // The reverse search stops at the last character that is not blank, and base() points just
    // behind it, so only the trailing blanks are erased.
    text.erase(std::find_if_not(text.rbegin(), text.rend(), blank).base(), text.end());
    return text;
}

// Only b is resolved here, so a must already be canonical. A folder that can't be resolved, such
// as one that doesn't exist, counts as a different one.
bool same_folder(const fs::path& a, const fs::path& b) {
    std::error_code ec;
    auto canonical = fs::canonical(b, ec);
    return !ec && canonical == a;
}

// Resolves links as far as the path exists and drops a trailing slash: "/opt/x/" ends in an empty
// name, which would make nested() miss that "/opt/x/data" lies inside it.
fs::path resolved(const fs::path& path) {
    std::error_code ec;
    fs::path full = fs::weakly_canonical(path, ec);
    if (ec) full = fs::absolute(path, ec).lexically_normal();
    return full.filename().empty() ? full.parent_path() : full;
}

// The same folder, or one inside the other.
bool nested(const fs::path& a, const fs::path& b) {
    const fs::path x = resolved(a), y = resolved(b);
    // Compares whole names, not characters: "/opt/vorn" runs out against "/opt/vorn/data", so they
    // are nested, while "/opt/vorn" and "/opt/vornix" differ in their last name and are not.
    auto [in_x, in_y] = std::mismatch(x.begin(), x.end(), y.begin(), y.end());
    return in_x == x.end() || in_y == y.end();
}

// A link counts as something even when its target is missing. So does a failure other than "no
// such entry": in doubt the caller leaves the place alone instead of copying over it.
bool something_at(const HeldFolder& folder, const char* name) {
    struct stat st {};
    return ::fstatat(folder.fd(), name, &st, AT_SYMLINK_NOFOLLOW) == 0 || errno != ENOENT;
}

// Copies the program in and brings the console installation's stores along; nothing in the data
// folder is ever overwritten.
std::optional<std::string> fill_folders(const ServiceCommandSetup& setup, const fs::path& program,
                                        const HeldFolder& program_folder, const HeldFolder& data) {
    if (auto error = swap_in_executable(program, program_folder, program.filename().string()); !error.empty())
        return error;
    // The console installation is taken to be the folder the running program lies in.
    const fs::path home = program.parent_path();
    for (const char* name : brought_along) {
        std::error_code ec;
        const fs::path source = home / name;
        if (!fs::exists(fs::symlink_status(source, ec)) || something_at(data, name)) continue;
        if (auto error = copy_folder_tree(source, data, name); !error.empty())
            return format_path_error(setup.data_folder / name, error);
        setup.out << "Brought along " << source.string() << "\n";
    }
    return std::nullopt;
}

// Installs before this one kept the program in the data folder, where the service's account can
// change it: those copies go, so that root never runs one of them again.
std::optional<std::string> remove_old_program_copies(const ServiceCommandSetup& setup, const HeldFolder& data,
                                                     const std::string& program_name) {
    for (const std::string& name : {program_name, std::string(NEW_EXECUTABLE), std::string(OLD_EXECUTABLE)}) {
        // A program file that happens to be called "config.json", say, must not take the store of
        // that name with it.
        if (std::find(std::begin(brought_along), std::end(brought_along), name) != std::end(brought_along)) continue;
        if (auto error = data.remove_file(name); !error.empty()) return format_path_error(setup.data_folder / name, error);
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
        answer = ascii_lower(trim(answer));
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

// The port appears only in the description. The port the server is started with comes from the
// port file, so changing it here alone has no effect on the server.
ServiceRegistration service_registration(const fs::path& program, const fs::path& data_folder, std::uint16_t port) {
    ServiceRegistration r;
    r.name = SERVICE_NAME;
    r.display_name = SERVICE_DISPLAY_NAME;
    r.description = "Vorn device orchestrator (vornix) - http://localhost:" + std::to_string(port);
    r.program = program;
    r.arguments = {"service-run"};
    r.working_folder = data_folder;
    // "service-run" finds the data folder by this, wherever install put it.
    r.environment = {{DATA_FOLDER_VARIABLE, data_folder.string()}};
    r.account = SERVICE_ACCOUNT;
    return r;
}

std::optional<std::string> run_install(const ServiceCommandSetup& setup, const std::vector<std::string>& args) {
    const std::uint16_t port = install_port(args);
    // Asked before anything is changed, so a run without the needed rights leaves the machine as
    // it was.
    if (auto why = setup.services.check_access()) return cannot_manage_services(*why);

    if (setup.services.exists()) {
        setup.services.stop();
        // stop() returns at once, so the wait is what lets the old process end before its
        // registration and program file are replaced.
        setup.services.wait_until_stopped();
        if (auto error = setup.services.remove()) return "removing the old service: " + *error;
        std::this_thread::sleep_for(setup.settle_delay);
    }

    // The data folder becomes the service account's: the program can't live in it.
    if (nested(setup.data_folder, setup.program_folder))
        return format_path_error(setup.data_folder, "the data folder must lie outside " + setup.program_folder.string());
    std::error_code ec;
    fs::create_directories(setup.data_folder, ec);
    if (ec) return format_path_error(setup.data_folder, ec.message());
    std::string error;
    HeldFolder data = HeldFolder::open(setup.data_folder, error);
    // Logins, keys and camera passwords live here.
    if (data.is_open()) error = data.set_mode(0700);
    // Covers both steps above: the mode is set only on a folder that opened, so the error is that
    // of whichever failed.
    if (!error.empty()) return format_path_error(setup.data_folder, error);

    // Links are resolved so that the parent folder is the program's real one, as same_folder()
    // expects.
    fs::path program = fs::canonical(setup.executable, ec);
    if (ec) return format_path_error("this executable", ec.message());
    HeldFolder program_folder = hold_program_folder(setup.program_folder, error);
    if (!program_folder.is_open()) return error;
    const fs::path target = setup.program_folder / program.filename();
    // Run from the installed program, install has nothing to copy: source and target would be the
    // same file.
    if (!same_folder(program.parent_path(), setup.program_folder)) {
        if (auto failed = fill_folders(setup, program, program_folder, data)) return failed;
    }
    // Must follow the copying: the running program may itself be an old copy in the data folder,
    // and this deletes it.
    if (auto failed = remove_old_program_copies(setup, data, program.filename().string())) return failed;

    // The login functions are given no folder, so the change comes before them. It goes through
    // the held descriptor, not the path, and so enters the very folder opened above.
    if (::fchdir(data.fd()) != 0) return format_path_error(setup.data_folder, os_error_text(errno));
    settle_logins(setup);

    // Written before the handover below, since the file is readable by its owner only. If the
    // service's account could not read it, the server would be started with 8090 whatever port was
    // chosen.
    if (auto error = write_file_atomic(setup.data_folder / PORT_FILE, std::to_string(port), FileAccess::OwnerOnly);
        !error.empty())
        return "port: " + error;

    if (auto error = setup.services.give_folder_to_service(setup.data_folder, SERVICE_ACCOUNT)) return *error;
    // Registers the copy in the program folder, not the executable that is running now.
    if (auto error = setup.services.create(service_registration(target, setup.data_folder, port)))
        return "creating the service: " + *error;
    if (auto error = setup.services.start()) return format_start_service_error(*error);

    // The rule goes by name, so deleting it first keeps a port from an earlier install from
    // staying open. Neither call reports a failure, and the install succeeds without the rule.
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
