#include <algorithm>

#include "server/data/driver_seed.hpp"
#include "server/service/service_files.hpp"
#include "server/service/service_install.hpp"

namespace vorn {

namespace fs = std::filesystem;

namespace {

std::string join(const std::vector<std::string>& names) {
    std::string out;
    for (auto& name : names) out += (out.empty() ? "" : ", ") + name;
    return out;
}

// Everything goes at once: unlike a running program on some systems, ours can be deleted while it runs.
std::optional<std::string> purge(const ServiceCommandSetup& setup) {
    std::error_code ec;
    const fs::path folder = fs::canonical(setup.data_folder, ec);
    if (ec) return format_path_error(setup.data_folder, ec.message());
    if (folder == folder.root_path()) return format_path_error(folder, "refusing to remove the root folder");
    fs::remove_all(folder, ec);
    if (ec) return format_path_error(folder, ec.message());
    setup.out << "Removed " << setup.data_folder.string() << " (login, devices, drivers, the program).\n";
    return std::nullopt;
}

}  // namespace

std::optional<std::string> run_uninstall(const ServiceCommandSetup& setup, const std::vector<std::string>& args) {
    if (auto why = setup.services.check_access())
        return cannot_manage_services(*why);
    if (setup.services.exists()) {
        setup.services.stop();
        if (auto error = setup.services.remove()) return "removing the service: " + *error;
    }
    setup.firewall.delete_rule(SERVICE_NAME);
    setup.out << "Vorn's service is removed.\n";

    std::error_code ec;
    auto status = fs::symlink_status(setup.data_folder, ec);
    if (ec || !fs::exists(status)) return std::nullopt;

    if (std::find(args.begin(), args.end(), "--purge") != args.end()) return purge(setup);

    auto cleaned = clean_drivers_folder(setup.data_folder / "drivers");
    setup.out << "Removed " << cleaned.removed << " built-in drivers (they come back with the next install).\n";
    if (!cleaned.kept.empty()) setup.out << "Kept the drivers changed or added there: " << join(cleaned.kept) << "\n";
    setup.out << "Your login and devices are still in " << setup.data_folder.string()
              << " (`uninstall --purge` removes it all).\n"
              << std::flush;
    return std::nullopt;
}

}  // namespace vorn
