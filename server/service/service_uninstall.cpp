/*
 * Takes the service and its firewall rule away, then either purges both folders or clears only the
 * built-in drivers out of the data folder. The service goes first, so that the files are not
 * removed under a service that is still registered. Steps whose service or folder is already gone
 * are skipped, which lets the command be run again, for instance with "--purge" after a plain
 * uninstall.
 */
#include <algorithm>

#include "server/data/driver_seed.hpp"
#include "server/service/service_files.hpp"
#include "server/service/service_install.hpp"
#include "server/util/held_folder.hpp"

namespace vorn {

namespace fs = std::filesystem;

namespace {

std::string join(const std::vector<std::string>& names) {
    std::string out;
    for (auto& name : names) out += (out.empty() ? "" : ", ") + name;
    return out;
}

// Looks at the entry itself, so a link whose target is missing still counts as there.
bool exists_here(const fs::path& path) {
    std::error_code ec;
    return fs::exists(fs::symlink_status(path, ec));
}

// Removes a folder with everything in it. Its contents are removed through descriptors, so a link
// that the service's account planted (or swaps in meanwhile) removes nothing outside.
std::optional<std::string> remove_folder(const fs::path& path) {
    std::error_code ec;
    // Resolves links first, so for a linked folder the real one is removed and the link stays
    // behind.
    const fs::path folder = fs::canonical(path, ec);
    if (ec) return format_path_error(path, ec.message());
    if (folder == folder.root_path()) return format_path_error(folder, "refusing to remove the root folder");
    std::string error;
    // A folder is removed as an entry of its parent: for "/var/lib/vornix" this holds "/var/lib"
    // and removes "vornix" from it. The root folder has no such parent, hence the refusal above.
    HeldFolder parent = HeldFolder::open(folder.parent_path(), error);
    if (parent.is_open()) error = parent.remove(folder.filename().string());
    if (!error.empty()) return format_path_error(folder, error);
    return std::nullopt;
}

// Everything goes at once: a running program's file can be deleted here, this one's too.
std::optional<std::string> purge(const ServiceCommandSetup& setup) {
    // The data folder goes first: if that fails, the program folder is still untouched and the
    // installed program can run the command again.
    if (exists_here(setup.data_folder)) {
        if (auto error = remove_folder(setup.data_folder)) return error;
        setup.out << "Removed " << setup.data_folder.string() << " (login, devices, drivers).\n";
    }
    if (exists_here(setup.program_folder)) {
        if (auto error = remove_folder(setup.program_folder)) return error;
        setup.out << "Removed " << setup.program_folder.string() << " (the program).\n";
    }
    return std::nullopt;
}

}  // namespace

std::optional<std::string> run_uninstall(const ServiceCommandSetup& setup, const std::vector<std::string>& args) {
    if (auto why = setup.services.check_access())
        return cannot_manage_services(*why);
    if (setup.services.exists()) {
        // There is no wait here, unlike in install, which puts a new program in the old one's
        // place.
        setup.services.stop();
        if (auto error = setup.services.remove()) return "removing the service: " + *error;
    }
    // Done even when no service was found, so a rule left from an earlier attempt goes too.
    setup.firewall.delete_rule(SERVICE_NAME);
    setup.out << "Vorn's service is removed.\n";

    // The flag counts anywhere among the arguments.
    if (std::find(args.begin(), args.end(), "--purge") != args.end()) return purge(setup);
    // Without a data folder there are no drivers to clear and nothing kept to tell about.
    if (!exists_here(setup.data_folder)) return std::nullopt;

    auto cleaned = clean_drivers_folder(setup.data_folder / "drivers");
    setup.out << "Removed " << cleaned.removed << " built-in drivers (they come back with the next install).\n";
    if (!cleaned.kept.empty()) setup.out << "Kept the drivers changed or added there: " << join(cleaned.kept) << "\n";
    setup.out << "Your login and devices are still in " << setup.data_folder.string()
              << " (`uninstall --purge` removes it all).\n"
              << std::flush;
    return std::nullopt;
}

}  // namespace vorn
