/*
 * Registers, starts, stops and removes one systemd service by running systemctl and writing its
 * unit file. Nothing is remembered but the name and the unit folder, so the service's state is
 * asked of systemd anew. A unit file written or deleted here is followed by a daemon-reload,
 * without which systemd would go on with the old one. stop() only queues the job;
 * wait_until_stopped() polls for its end. A PlatformError of nullopt means success.
 */
#include "server/service/systemd_service_manager.hpp"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

#include "common/os_error.hpp"
#include "common/store_file.hpp"
#include "server/service/run_program.hpp"
#include "server/service/service_files.hpp"
#include "server/service/systemd_unit.hpp"
#include "server/util/held_folder.hpp"

namespace vorn {

namespace fs = std::filesystem;

namespace {

// 50 looks with 200 ms after each: about ten seconds of waiting, plus the time the queries take.
constexpr int stop_queries = 50;
constexpr std::chrono::milliseconds stop_query_gap{200};
// A start waits for systemd to fork the supervisor, which is quick; a stop of a busy machine isn't.
constexpr std::chrono::seconds start_limit{90};

std::string trimmed(std::string text) {
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
    return text;
}

PlatformError failure_of(const ProgramRun& run) {
    if (run.ok()) return std::nullopt;
    return run.failure_text();
}

}  // namespace

SystemdServiceManager::SystemdServiceManager(std::string name, fs::path unit_folder)
    : name_(std::move(name)), unit_folder_(std::move(unit_folder)) {}

PlatformError SystemdServiceManager::check_access() {
    if (::geteuid() != 0) return "this needs root";
    if (!program_available("systemctl")) return "systemctl is not installed";
    std::error_code ec;
    if (!fs::is_directory("/run/systemd/system", ec)) return "systemd is not running";
    return std::nullopt;
}

bool SystemdServiceManager::exists() {
    // systemctl show succeeds for an unknown unit too, so the load state decides, not the exit
    // code alone. A query that fails counts as no service.
    auto run = run_program("systemctl", {"show", "--property=LoadState", "--value", unit_name()});
    if (!run.ok()) return false;
    auto state = trimmed(run.output);
    return !state.empty() && state != "not-found";
}

void SystemdServiceManager::stop() { run_program("systemctl", {"stop", "--no-block", unit_name()}); }

void SystemdServiceManager::wait_until_stopped() {
    for (int i = 0; i < stop_queries; ++i) {
        // is-active exits with an error code for a stopped unit, so its text is read and ok() is
        // not asked. "deactivating" keeps the loop going.
        auto run = run_program("systemctl", {"is-active", unit_name()});
        if (!run.exit_code) return;  // no answer: stop waiting
        auto state = trimmed(run.output);
        if (state == "inactive" || state == "failed" || state.empty()) return;
        std::this_thread::sleep_for(stop_query_gap);
    }
}

PlatformError SystemdServiceManager::remove() {
    // The result is kept for the end: a failed disable must not keep the unit file from being
    // deleted.
    auto disabled = run_program("systemctl", {"disable", unit_name()});
    std::error_code ec;
    fs::remove(unit_path(), ec);
    if (ec) return format_path_error(unit_path(), ec.message());
    if (auto error = failure_of(run_program("systemctl", {"daemon-reload"}))) return error;
    // A unit that hit its start limit would refuse the start of the next install.
    run_program("systemctl", {"reset-failed", unit_name()});
    return failure_of(disabled);
}

PlatformError SystemdServiceManager::give_folder_to_service(const fs::path& folder, const std::string& account) {
    if (!::getpwnam(account.c_str())) {
        // --user-group makes the group of the same name that the unit's Group= line needs.
        auto made = run_program("useradd", {"--system", "--user-group", "--home-dir", folder.string(), "--no-create-home",
                                            "--shell", "/usr/sbin/nologin", account});
        if (!made.ok()) return "making the user " + account + ": " + made.failure_text();
    }
    passwd* user = ::getpwnam(account.c_str());
    if (!user) return "making the user " + account + ": it is still missing";
    // getpwnam answers in storage that a later lookup may overwrite, so the ids are copied out.
    uid_t uid = user->pw_uid;
    gid_t gid = user->pw_gid;

    // The account can write the folder: the walk never follows a link, nor one swapped in meanwhile.
    std::string error;
    HeldFolder held = HeldFolder::open(folder, error);
    // An error from one step skips those after it, so the first one is reported.
    if (held.is_open()) error = held.set_mode(0700);
    if (error.empty()) error = held.give_tree(uid, gid);
    if (!error.empty()) return format_path_error(folder, error);
    return std::nullopt;
}

PlatformError SystemdServiceManager::create(const ServiceRegistration& registration) {
    auto text = systemd_unit_text(registration);
    if (!text) return "a path or name holds a character a unit file can't carry";
    if (auto error = write_file_atomic(unit_path(), *text); !error.empty()) return format_path_error(unit_path(), error);
    std::error_code ec;
    fs::permissions(unit_path(), fs::perms(0644), ec);  // systemd's own tools read units as any user
    if (auto error = failure_of(run_program("systemctl", {"daemon-reload"}))) return error;
    // The unit has an [Install] section only in this case; without one, enable would have nothing
    // to link.
    if (registration.start_with_machine) return failure_of(run_program("systemctl", {"enable", unit_name()}));
    return std::nullopt;
}

PlatformError SystemdServiceManager::start() { return failure_of(run_program("systemctl", {"start", unit_name()}, start_limit)); }

}  // namespace vorn
