#include "common/store_file.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>  // renameat2
#include <cstring>
#include <fstream>
#include <mutex>
#include <random>
#include <set>

#include "common/clock.hpp"
#include "common/json_limits.hpp"
#include "common/json_parse.hpp"
#include "common/os_error.hpp"
#include "common/store_temp_files.hpp"
#include "common/unique_fd.hpp"
#include "common/utf8.hpp"

namespace vorn {

namespace fs = std::filesystem;

namespace {

std::string temp_name_for(const fs::path& path) {
    static std::mutex m;
    static std::mt19937_64 rng{std::random_device{}()};
    std::lock_guard lock(m);
    return path.string() + ".tmp-" + std::to_string(::getpid()) + "-" + std::to_string(rng() % 1000000000);
}

void print_err_lines(std::string text) {
    std::fwrite(text.data(), 1, text.size(), stderr);  // one write: lines of other threads don't cut in
    std::fflush(stderr);
}

// Stores that were unusable at start and couldn't be set aside. A path leaves the set once nothing is
// there any more: then a save can't destroy anything. Mended in place, it stays held until a restart
// reads it again, since memory holds an empty store that would replace it.
struct HeldStores {
    std::mutex mutex;
    std::set<std::string> paths;
};

HeldStores& held_stores() {
    static HeldStores held;
    return held;
}

std::string held_key(const fs::path& path) {
    std::error_code ec;
    fs::path absolute = fs::absolute(path, ec);
    return (ec ? path : absolute).lexically_normal().string();
}

// Anything at all, a dangling link included.
bool something_at(const fs::path& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 || (errno != ENOENT && errno != ENOTDIR);
}

bool store_is_held(const fs::path& path) {
    auto& held = held_stores();
    std::lock_guard lock(held.mutex);
    if (held.paths.empty()) return false;
    auto it = held.paths.find(held_key(path));
    if (it == held.paths.end()) return false;
    if (something_at(path)) return true;
    held.paths.erase(it);
    return false;
}

void hold_store(const fs::path& path) {
    auto& held = held_stores();
    std::lock_guard lock(held.mutex);
    held.paths.insert(held_key(path));
}

// When this process started, by the file system's clock, less a second: a temporary file of this
// process's id that is older than that was left by an earlier run that had the same id (a container's
// first process). The second is there because files are stamped by a coarser clock, which can put a
// file written just after the start before it; such a file is this run's own and must stay.
const fs::file_time_type PROCESS_START = fs::file_time_type::clock::now() - std::chrono::seconds(1);

// The process id of "<store>.tmp-PID-N", or 0 when `name` isn't one of this store's temporary files.
int store_temp_file_owner(std::string_view name, std::string_view store_name) {
    constexpr std::string_view marker = ".tmp-";
    if (!name.starts_with(store_name) || name.substr(store_name.size()).substr(0, marker.size()) != marker) return 0;
    std::string_view rest = name.substr(store_name.size() + marker.size());
    auto dash = rest.find('-');
    std::string_view count = dash == std::string_view::npos ? std::string_view() : rest.substr(dash + 1);
    if (count.empty() || count.size() > 9 || count.find_first_not_of("0123456789") != std::string_view::npos) return 0;
    return process_id_from_text(rest.substr(0, dash));
}

// Whether a temporary file written by process `owner` was left by a process that is gone: `owner`
// no longer runs, or is this process but the file is older than its start.
bool temp_file_owner_gone(const fs::directory_entry& entry, int owner) {
    if (owner == ::getpid()) {
        std::error_code ec;
        auto written = entry.last_write_time(ec);
        return !ec && written < PROCESS_START;
    }
    return ::kill(owner, 0) != 0 && errno == ESRCH;
}

}  // namespace

int process_id_from_text(std::string_view digits) {
    if (digits.empty() || digits.size() > 9) return 0;
    int value = 0;
    for (char c : digits) {
        if (c < '0' || c > '9') return 0;
        value = value * 10 + (c - '0');
    }
    return value;
}

void remove_stale_temp_files_in(const fs::path& folder, const std::function<int(std::string_view name)>& owner_of) {
    std::error_code ec;
    fs::directory_iterator it(folder.empty() ? fs::path(".") : folder, ec);
    for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
        int owner = owner_of(it->path().filename().string());
        std::error_code type_ec;
        if (owner <= 0 || it->symlink_status(type_ec).type() != fs::file_type::regular) continue;
        if (temp_file_owner_gone(*it, owner)) ::unlink(it->path().c_str());
    }
}

void remove_stale_temp_files(const fs::path& store) {
    std::string store_name = store.filename().string();
    if (store_name.empty()) return;
    remove_stale_temp_files_in(store.parent_path(),
                               [&store_name](std::string_view name) { return store_temp_file_owner(name, store_name); });
}

std::string write_file_atomic(const fs::path& path, std::string_view contents, FileAccess access) {
    if (store_is_held(path))
        return "not replaced: it was unusable at start and couldn't be set aside (move it away, or mend it and "
               "restart)";
    std::string temp = temp_name_for(path);
    mode_t mode = 0600;
    struct stat existing {};
    if (access == FileAccess::KeepExisting && ::stat(path.c_str(), &existing) == 0) mode = existing.st_mode & 07777;
    UniqueFd fd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    if (!fd) return os_error_text(errno);
    if (mode != 0600) ::fchmod(fd.get(), mode);
    int err = write_all(fd.get(), contents.data(), contents.size());
    if (err == 0 && ::fsync(fd.get()) != 0) err = errno;
    if (err == 0) err = fd.close();
    if (err != 0) {
        fd.reset();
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

std::optional<std::string> read_file_bytes(const fs::path& path) {
    std::error_code ec;
    if (!fs::is_regular_file(path, ec)) return std::nullopt;
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) return std::nullopt;
    return data;
}

StoreRead read_store_file(const fs::path& path) {
    remove_stale_temp_files(path);
    StoreRead out;
    auto unreadable = [&out](std::string why) {
        out.state = StoreRead::State::Unreadable;
        out.error = std::move(why);
        return out;
    };
    // Non-blocking, so a FIFO in the store's place reads as empty instead of waiting for a writer.
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
    if (!fd) {
        int err = errno;
        if (err == ENOTDIR || (err == ENOENT && !something_at(path))) return out;
        return unreadable(err == ENOENT ? "a link to a file that is not there" : os_error_text(err));
    }
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return unreadable(os_error_text(errno));
    if (!S_ISREG(st.st_mode)) return unreadable(S_ISDIR(st.st_mode) ? os_error_text(EISDIR) : "not a regular file");
    char buf[16384];
    for (;;) {
        ssize_t n = ::read(fd.get(), buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            out.bytes.clear();
            return unreadable(os_error_text(errno));
        }
        if (n == 0) break;
        out.bytes.append(buf, static_cast<std::size_t>(n));
    }
    out.state = StoreRead::State::Read;
    return out;
}

std::optional<std::string> store_text_problem(std::string_view bytes) {
    if (bytes.find_first_not_of(" \t\r\n") == std::string_view::npos) return "the file is empty";
    if (!is_valid_utf8(bytes)) return "not UTF-8 text (saved in another encoding?)";
    return std::nullopt;
}

std::optional<fs::path> set_aside_file(const fs::path& path, std::string* error) {
    fs::path aside;
    int rc = -1;
    // Never over an earlier copy: a name that is taken fails the move rather than replace what is
    // there, and the next millisecond's name is tried (the same store set aside twice within one).
    const std::uint64_t now = unix_millis_now();
    for (std::uint64_t stamp = now; stamp < now + 64; ++stamp) {
        aside = path;
        aside += ".bad-" + std::to_string(stamp);
        rc = ::renameat2(AT_FDCWD, path.c_str(), AT_FDCWD, aside.c_str(), RENAME_NOREPLACE);
        if (rc != 0 && (errno == EINVAL || errno == ENOSYS)) {  // a file system without the flag
            if (something_at(aside)) errno = EEXIST;
            else rc = ::rename(path.c_str(), aside.c_str());
        }
        if (rc == 0 || errno != EEXIST) break;
    }
    if (rc != 0) {
        if (error) *error = os_error_text(errno);
        return std::nullopt;
    }
    return aside;
}

std::optional<fs::path> set_aside_store(const fs::path& path, const std::string& reason) {
    std::string text = "Failed to read " + path.string() + ": " + reason + "\n";
    std::string error;
    auto aside = set_aside_file(path, &error);
    if (aside) {
        text += "Set it aside as " + aside->string() + ": the store starts empty\n";
    } else {
        hold_store(path);
        text += "Couldn't set it aside (" + error + "): it stays as it is and no save replaces it while it is " +
                "there - move it away, or mend it and restart\n";
    }
    print_err_lines(std::move(text));
    return aside;
}

bool load_json_store(const fs::path& path, const std::function<std::optional<std::string>(Json& value)>& take) {
    StoreRead file = read_store_file(path);
    if (file.state == StoreRead::State::Missing) return false;
    if (file.state == StoreRead::State::Unreadable) {
        set_aside_store(path, file.error);
        return false;
    }
    if (auto problem = store_text_problem(file.bytes)) {
        set_aside_store(path, *problem);
        return false;
    }
    auto parsed = parse_json_guarded(file.bytes, STORE_JSON_LIMITS);
    if (auto* error = std::get_if<std::string>(&parsed)) {
        set_aside_store(path, *error);
        return false;
    }
    Json& value = std::get<Json>(parsed);
    if (auto refused = take(value)) {
        set_aside_store(path, *refused);
        return false;
    }
    return true;
}

}  // namespace vorn
