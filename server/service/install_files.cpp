/*
 * Copies files and folder trees through held folder descriptors and exchanges the program's
 * executable by renaming. hold_program_folder prepares a folder of the kind swap_in_executable
 * works in; copy_folder_tree opens the source's parent and lets copy_entry descend, holding the
 * source and target folders open at each level. Errors travel as texts, empty meaning success, and
 * the first one ends a tree copy.
 */
#include "server/service/install_files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "common/os_error.hpp"
#include "server/service/service_files.hpp"

namespace vorn {

namespace fs = std::filesystem;

namespace {

// What is brought along is the service's alone: the owner's permissions stay, nobody else's.
mode_t owner_part(mode_t mode) { return mode & S_IRWXU; }

// Closes its descriptor on every return path; release() gives it up by leaving -1 behind, which
// the destructor skips.
class Descriptor {
public:
    explicit Descriptor(int fd) : fd_(fd) {}
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    ~Descriptor() {
        if (fd_ >= 0) ::close(fd_);
    }
    int get() const { return fd_; }
    int release() { return std::exchange(fd_, -1); }

private:
    int fd_;
};

std::string copy_entry(const HeldFolder& from, const std::string& source_name, const HeldFolder& to,
                       const std::string& name) {
    // O_NOFOLLOW makes a link fail with ELOOP, and O_NONBLOCK keeps a pipe without a writer from
    // blocking the open. The type is then read from the open descriptor, not the name, so an entry
    // swapped meanwhile can't mislead the check.
    Descriptor source(::openat(from.fd(), source_name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (source.get() < 0) return errno == ELOOP ? "" : os_error_text(errno);  // a link: left out
    struct stat st {};
    if (::fstat(source.get(), &st) != 0) return os_error_text(errno);
    if (S_ISREG(st.st_mode))
        return to.make_file(name, owner_part(st.st_mode), [&](int out) { return copy_descriptor(source.get(), out); });
    if (!S_ISDIR(st.st_mode)) return "";

    HeldFolder folder(source.release(), from.path() / source_name);
    // Fails when the name exists, so folders are never merged. The new one starts as 0700 to be
    // writable while it is filled; a source of 0550 ends as 0500.
    if (::mkdirat(to.fd(), name.c_str(), S_IRWXU) != 0) return os_error_text(errno);
    std::string error;
    HeldFolder made = to.child(name, error);
    if (!made.is_open()) return error;
    auto entries = folder.entries(error);
    if (!error.empty()) return error;
    for (auto& entry : entries)
        if (auto failed = copy_entry(folder, entry.name, made, entry.name); !failed.empty()) return failed;
    // Last, so that a read-only folder still takes its entries.
    return made.set_mode(owner_part(st.st_mode));
}

}  // namespace

HeldFolder hold_program_folder(const fs::path& folder, std::string& error) {
    std::error_code ec;
    fs::create_directories(folder.parent_path(), ec);
    if (ec) {
        error = format_path_error(folder.parent_path(), ec.message());
        return {};
    }
    std::string why;
    HeldFolder parent = HeldFolder::open(folder.parent_path(), why);
    HeldFolder held = parent.is_open() ? parent.child(folder.filename().string(), why, 0755) : HeldFolder{};
    if (held.is_open() && ::fchown(held.fd(), ::geteuid(), ::getegid()) != 0) why = os_error_text(errno);
    else if (held.is_open()) why = held.set_mode(0755);
    if (!why.empty()) {
        error = format_path_error(folder, why);
        return {};
    }
    return held;
}

std::string copy_folder_tree(const fs::path& source, const HeldFolder& target, const std::string& name) {
    std::string error;
    // A bare name such as "data" has an empty parent path, which can't be opened, so the current
    // folder stands in.
    const fs::path parent = source.has_parent_path() ? source.parent_path() : fs::path(".");
    HeldFolder from = HeldFolder::open(parent, error);
    if (!from.is_open()) return error;
    return copy_entry(from, source.filename().string(), target, name);
}

std::string swap_in_executable(const fs::path& executable, const HeldFolder& folder, const std::string& name) {
    const fs::path fresh = folder.path() / NEW_EXECUTABLE;
    Descriptor source(::open(executable.c_str(), O_RDONLY | O_CLOEXEC));
    if (source.get() < 0) return format_path_error(executable, os_error_text(errno));
    // Whatever a stopped install left under the new name goes: the copy is made anew.
    std::string error = folder.remove(NEW_EXECUTABLE);
    if (error.empty())
        error = folder.make_file(NEW_EXECUTABLE, 0755, [&](int out) { return copy_descriptor(source.get(), out); });
    if (!error.empty()) return format_path_error(fresh, error);
    // The order matters: the old program is moved off `name` first, then the new one, complete by
    // now, arrives by a rename within the same folder. A running process keeps its file through
    // the move.
    folder.rename(name, OLD_EXECUTABLE);  // nothing to move aside on a first install
    if (auto failed = folder.rename(NEW_EXECUTABLE, name); !failed.empty())
        return format_path_error(folder.path() / name, failed);
    return "";
}

}  // namespace vorn
