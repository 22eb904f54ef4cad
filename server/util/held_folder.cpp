/*
 * Does its file work with the *at system calls relative to the descriptor a HeldFolder owns, so a
 * renamed parent path can't redirect a step. Removal and ownership changes are depth-first walks:
 * entries() lists a folder in full, then each subfolder is opened from its parent's descriptor and
 * handled by the same code one level deeper. Failures travel up as text read from errno, with an
 * empty text meaning success. A walk stops at its first failure and undoes nothing, so a tree can
 * be left partly done.
 */
#include "server/util/held_folder.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "common/os_error.hpp"

namespace vorn {

namespace fs = std::filesystem;

namespace {

// Walks stop here: each level holds a descriptor, and a tree this deep is nobody's data.
constexpr int deepest_folder = 128;

const char* too_deep = "folders nested too deep";

// `name` must be a single entry name: O_NOFOLLOW guards only the last component, so in "a/b" a
// link at "a" would still be followed.
int open_folder_at(int folder, const std::string& name) {
    return ::openat(folder, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}

bool is_dot_entry(const char* name) { return name[0] == '.' && (name[1] == 0 || (name[1] == '.' && name[2] == 0)); }

}  // namespace

// Reads errno, so call it straight after the failed call, before anything else can change it.
std::string HeldFolder::last_error() { return os_error_text(errno); }

HeldFolder HeldFolder::open(const fs::path& path, std::string& error) {
    int opened = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (opened < 0) {
        error = last_error();
        return {};
    }
    return HeldFolder(opened, path);
}

HeldFolder HeldFolder::child(const std::string& name, std::string& error, std::optional<mode_t> create) const {
    // EEXIST is no failure here: the open below decides whether what is there is a real folder. An
    // existing folder keeps its mode, and a new one's mode is narrowed by the umask.
    if (create && ::mkdirat(fd(), name.c_str(), *create) != 0 && errno != EEXIST) {
        error = last_error();
        return {};
    }
    int folder = open_folder_at(fd(), name);
    if (folder < 0) {
        int saved = errno;
        error = last_error();
        errno = saved;
        return {};
    }
    return HeldFolder(folder, path_ / name);
}

// Descriptor 7 gives "/proc/self/fd/7", which works only in this process and while this object
// stays open.
fs::path HeldFolder::held_path() const { return fs::path("/proc/self/fd") / std::to_string(fd()); }

// `error` is written only on failure, so pass it in empty. If reading fails midway, the names
// found so far are still returned.
std::vector<HeldFolder::Entry> HeldFolder::entries(std::string& error) const {
    std::vector<Entry> found;
    // closedir() closes the descriptor its DIR was given, so it gets a duplicate and the held one
    // stays open.
    UniqueFd copy(::dup(fd()));
    DIR* dir = copy ? ::fdopendir(copy.get()) : nullptr;
    if (!dir) {
        error = last_error();
        return found;
    }
    copy.release();  // the DIR has it now
    ::rewinddir(dir);  // the copy shares its position with the folder held
    // readdir() returns null both at the end and on failure; only errno tells them apart, so it is
    // cleared here and again after each entry's work.
    errno = 0;
    while (dirent* entry = ::readdir(dir)) {
        if (is_dot_entry(entry->d_name)) continue;
        bool folder = entry->d_type == DT_DIR;
        // Some filesystems don't report a type, so the entry itself is examined; if that fails, it
        // counts as no folder.
        if (entry->d_type == DT_UNKNOWN) {
            struct stat st {};
            folder = ::fstatat(fd(), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
        }
        found.push_back({entry->d_name, folder});
        errno = 0;
    }
    if (errno != 0) error = last_error();
    ::closedir(dir);
    return found;
}

int HeldFolder::open_new_file(const std::string& name) const {
    // The file stays private to its owner while being filled; finish_new_file sets the final mode.
    return ::openat(fd(), name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
}

std::string HeldFolder::finish_new_file(const std::string& name, UniqueFd file, mode_t mode, std::string error) const {
    if (error.empty() && ::fchmod(file.get(), mode) != 0) error = last_error();
    if (error.empty() && ::fsync(file.get()) != 0) error = last_error();
    // The descriptor is closed even after an earlier error, and the first error is the one kept. A
    // close failure counts too, since the data may not have been written.
    if (int closed = file.close(); closed != 0 && error.empty()) error = os_error_text(closed);
    if (!error.empty()) ::unlinkat(fd(), name.c_str(), 0);
    return error;
}

std::string HeldFolder::remove(const std::string& name) const { return remove_entry(name, 1); }

std::string HeldFolder::remove_entry(const std::string& name, int depth) const {
    // A folder can't be unlinked; anything else, a link included, goes as it is.
    if (::unlinkat(fd(), name.c_str(), 0) == 0 || errno == ENOENT) return "";
    // Linux reports EISDIR for unlinking a folder, POSIX names EPERM. EPERM can also mean a plain
    // refusal; then the open below fails with ENOTDIR and the second unlink reports the real
    // cause.
    if (errno != EISDIR && errno != EPERM) return last_error();
    if (depth > deepest_folder) return too_deep;
    int child = open_folder_at(fd(), name);
    if (child < 0) {
        if (errno == ENOENT) return "";
        // Swapped for a link or a file since: that goes as it is.
        if (errno == ELOOP || errno == ENOTDIR) return ::unlinkat(fd(), name.c_str(), 0) == 0 ? "" : last_error();
        return last_error();
    }
    HeldFolder folder(child, path_ / name);
    std::string error;
    for (auto& entry : folder.entries(error))
        if (auto failed = folder.remove_entry(entry.name, depth + 1); !failed.empty()) return failed;
    if (!error.empty()) return error;
    if (::unlinkat(fd(), name.c_str(), AT_REMOVEDIR) == 0 || errno == ENOENT) return "";
    return last_error();
}

std::string HeldFolder::remove_file(const std::string& name) const {
    if (::unlinkat(fd(), name.c_str(), 0) == 0 || errno == ENOENT) return "";
    return last_error();
}

std::string HeldFolder::remove_if_empty(const std::string& name) const {
    // The system itself refuses a folder that isn't empty, so no separate check can go stale
    // before the removal.
    if (::unlinkat(fd(), name.c_str(), AT_REMOVEDIR) == 0 || errno == ENOENT) return "";
    return last_error();
}

std::string HeldFolder::rename(const std::string& from, const std::string& to) const {
    return ::renameat(fd(), from.c_str(), fd(), to.c_str()) == 0 ? "" : last_error();
}

std::string HeldFolder::set_mode(mode_t mode) const { return ::fchmod(fd(), mode) == 0 ? "" : last_error(); }

std::string HeldFolder::give_tree(uid_t uid, gid_t gid) const {
    if (::fchown(fd(), uid, gid) != 0) return last_error();
    return give_below(uid, gid, 1);
}

std::string HeldFolder::give_below(uid_t uid, gid_t gid, int depth) const {
    if (depth > deepest_folder) return too_deep;
    std::string error;
    for (auto& entry : entries(error)) {
        // The entry itself, never what a link names: the check, the change and the walk below all go
        // to the one entry held, whatever is renamed meanwhile.
        int entry_fd = ::openat(fd(), entry.name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
        if (entry_fd < 0) {
            if (errno == ENOENT) continue;
            return last_error();
        }
        // Owns entry_fd from here, so every return and `continue` below closes it.
        HeldFolder held(entry_fd, path_ / entry.name);
        struct stat st {};
        if (::fstat(entry_fd, &st) != 0) return last_error();
        const bool folder = S_ISDIR(st.st_mode);
        // A file with another name elsewhere may be someone else's (a hard link to a system file):
        // only files with this one name are given away.
        if ((st.st_uid != uid || st.st_gid != gid) && (folder || st.st_nlink == 1) &&
            ::fchownat(entry_fd, "", uid, gid, AT_EMPTY_PATH) != 0)
            return last_error();
        if (!folder) continue;
        // An O_PATH descriptor can't be listed, so the same folder is opened again through it for
        // reading.
        int inside = ::openat(entry_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (inside < 0) return last_error();
        if (auto failed = HeldFolder(inside, held.path_).give_below(uid, gid, depth + 1); !failed.empty()) return failed;
    }
    return error;
}

// Copies from the current position of `from`, up to 65536 bytes at a time; after a failure `to`
// may hold part of the data.
std::string copy_descriptor(int from, int to) {
    char buffer[1 << 16];
    for (;;) {
        ssize_t n = ::read(from, buffer, sizeof buffer);
        if (n == 0) return "";
        if (n < 0) {
            if (errno == EINTR) continue;
            return os_error_text(errno);
        }
        if (int error = write_all(to, buffer, static_cast<std::size_t>(n))) return os_error_text(error);
    }
}

}  // namespace vorn
