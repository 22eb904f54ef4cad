#include "server/service/install_files.hpp"

#include "server/service/service_files.hpp"

namespace vorn {

namespace fs = std::filesystem;

namespace {

// What is brought along is the service's alone: the owner's permissions stay, nobody else's.
fs::perms owner_part(fs::perms mode) { return mode & fs::perms::owner_all; }

}  // namespace

std::string copy_folder_tree(const fs::path& source, const fs::path& target) {
    std::error_code ec;
    auto status = fs::symlink_status(source, ec);
    if (ec) return ec.message();
    if (fs::is_directory(status)) {
        fs::create_directories(target, ec);
        if (ec) return ec.message();
        fs::directory_iterator it(source, ec), end;
        if (ec) return ec.message();
        for (; it != end; it.increment(ec)) {
            if (ec) return ec.message();
            if (auto error = copy_folder_tree(it->path(), target / it->path().filename()); !error.empty()) return error;
        }
        if (ec) return ec.message();
        // Last, so that a read-only folder still takes its entries.
        fs::permissions(target, owner_part(status.permissions()), ec);
        return ec ? ec.message() : "";
    }
    if (!fs::is_regular_file(status)) return "";
    fs::copy_file(source, target, fs::copy_options::none, ec);
    if (ec) return ec.message();
    fs::permissions(target, owner_part(status.permissions()), ec);
    return ec ? ec.message() : "";
}

std::string swap_in_executable(const fs::path& executable, const fs::path& target) {
    const fs::path folder = target.parent_path();
    const fs::path fresh = folder / NEW_EXECUTABLE;
    std::error_code ec;
    fs::copy_file(executable, fresh, fs::copy_options::overwrite_existing, ec);
    if (ec) return format_path_error(fresh, ec.message());
    auto mode = fs::status(executable, ec).permissions();
    if (!ec) fs::permissions(fresh, mode, ec);
    if (ec) return format_path_error(fresh, ec.message());
    fs::rename(target, folder / OLD_EXECUTABLE, ec);  // nothing to move aside on a first install
    fs::rename(fresh, target, ec);
    if (ec) return format_path_error(target, ec.message());
    return "";
}

}  // namespace vorn
