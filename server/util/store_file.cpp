/*
 * Replaces a file's contents by writing a sibling and renaming it over the target, reads a file
 * whole, and renames a damaged one out of the way. Failures come back as error text or an empty
 * optional. Calls share only the random generator behind the temporary names, which has its own
 * lock.
 */
#include "server/util/store_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <mutex>
#include <random>

#include "server/util/text.hpp"

namespace vorn {

namespace {

// The process id keeps processes apart and the random number keeps calls apart; a clash fails at
// O_EXCL in the caller instead of sharing a file.
std::string temp_name_for(const std::filesystem::path& path) {
    static std::mutex m;
    static std::mt19937_64 rng{std::random_device{}()};
    std::lock_guard lock(m);
    return path.string() + ".tmp-" + std::to_string(::getpid()) + "-" + std::to_string(rng() % 1000000000);
}

}  // namespace

std::string write_file_atomic(const std::filesystem::path& path, std::string_view contents, FileAccess access) {
    std::string temp = temp_name_for(path);
    mode_t mode = 0600;
    struct stat existing {};
    // The mask drops the file type bits: st_mode 0100644 gives 0644.
    if (access == FileAccess::KeepExisting && ::stat(path.c_str(), &existing) == 0) mode = existing.st_mode & 07777;
    int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) return os_error_text(errno);
    if (mode != 0600) ::fchmod(fd, mode);
    const char* p = contents.data();
    std::size_t left = contents.size();
    while (left > 0) {
        ssize_t n = ::write(fd, p, left);
        if (n < 0) {
            if (errno == EINTR) continue;
            // Saved first, since close and unlink may change errno.
            int err = errno;
            ::close(fd);
            ::unlink(temp.c_str());
            return os_error_text(err);
        }
        p += n;
        left -= static_cast<std::size_t>(n);
    }
    // The data must reach the disk before the rename, or a crash could leave the target's name on
    // an incomplete file.
    if (::fsync(fd) != 0 || ::close(fd) != 0) {
        int err = errno;
        ::unlink(temp.c_str());
        return os_error_text(err);
    }
    if (::rename(temp.c_str(), path.c_str()) != 0) {
        int err = errno;
        ::unlink(temp.c_str());
        return os_error_text(err);
    }
    return {};
}

std::optional<std::string> read_file_bytes(const std::filesystem::path& path) {
    std::error_code ec;
    if (!std::filesystem::is_regular_file(path, ec)) return std::nullopt;
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) return std::nullopt;
    return data;
}

std::optional<std::filesystem::path> set_aside_file(const std::filesystem::path& path) {
    std::filesystem::path aside = path;
    // += extends the last name, where / would add a level: a.json becomes
    // a.json.bad-1700000000000.
    aside += ".bad-" + std::to_string(unix_millis_now());
    std::error_code ec;
    std::filesystem::rename(path, aside, ec);
    if (ec) return std::nullopt;
    return aside;
}

}  // namespace vorn
