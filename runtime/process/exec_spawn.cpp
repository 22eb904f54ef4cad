// Starting an allowed program: resolve it with the server's own search path, build its
// environment, spawn it with its outputs on pipes, and take a pidfd while it is still our child.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <map>

#include "runtime/process/exec_file.hpp"

extern char** environ;

namespace vorn {

namespace fs = std::filesystem;

namespace {

// Used when the server runs without PATH, like execvp's fallback.
constexpr const char* kDefaultSearchPath = "/usr/local/bin:/usr/bin:/bin";

bool is_executable_file(const fs::path& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

// Variables that make the dynamic loader (or glibc's charset converter) load code of the driver's
// choosing into an allowed program.
bool is_loader_variable(const std::string& name) {
    return name.rfind("LD_", 0) == 0 || name == "GCONV_PATH";
}

class Fd {
public:
    Fd() = default;
    explicit Fd(int fd) : fd_(fd) {}
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    Fd& operator=(Fd&& other) noexcept {
        if (this != &other) {
            reset();
            fd_ = other.release();
        }
        return *this;
    }
    ~Fd() { reset(); }
    int get() const { return fd_; }
    int release() { return std::exchange(fd_, -1); }
    void reset() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }

private:
    int fd_ = -1;
};

// Spawn attributes and file actions are C objects with destroy calls; keep them paired.
struct SpawnSetup {
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attr;
    SpawnSetup() {
        posix_spawn_file_actions_init(&actions);
        posix_spawnattr_init(&attr);
    }
    ~SpawnSetup() {
        posix_spawn_file_actions_destroy(&actions);
        posix_spawnattr_destroy(&attr);
    }
};

SpawnFailure failure_of(int error) {
    if (error == ENOENT || error == ENOTDIR) return {"ENOENT", -2};
    if (error == EACCES || error == EPERM) return {"EACCES", -13};
    return {"EIO", -5};
}

}  // namespace

std::optional<std::string> resolve_program(const std::string& file) {
    if (file.empty()) return std::nullopt;
    std::error_code ec;
    if (file.find('/') != std::string::npos) {
        // A path in the list is taken from the server's working folder, not the driver's cwd.
        fs::path path = fs::absolute(file, ec);
        if (ec || !is_executable_file(path)) return std::nullopt;
        return path.lexically_normal().string();
    }
    const char* env_path = std::getenv("PATH");
    std::string search = env_path ? env_path : kDefaultSearchPath;
    std::size_t start = 0;
    while (start <= search.size()) {
        std::size_t end = search.find(':', start);
        if (end == std::string::npos) end = search.size();
        std::string dir = search.substr(start, end - start);
        start = end + 1;
        fs::path candidate = fs::absolute(fs::path(dir.empty() ? "." : dir) / file, ec);
        if (!ec && is_executable_file(candidate)) return candidate.lexically_normal().string();
    }
    return std::nullopt;
}

std::vector<std::string> program_environment(const std::vector<std::pair<std::string, std::string>>& extra) {
    std::vector<std::string> order;
    std::map<std::string, std::string> values;
    auto put = [&](const std::string& name, const std::string& value) {
        if (values.emplace(name, value).second) order.push_back(name);
        else values[name] = value;
    };
    for (char** entry = environ; entry && *entry; ++entry) {
        std::string text = *entry;
        auto eq = text.find('=');
        if (eq == std::string::npos || eq == 0) continue;
        put(text.substr(0, eq), text.substr(eq + 1));
    }
    for (auto& [name, value] : extra) {
        // A name with "=" would smuggle in another variable ("LD_PRELOAD=x" is both).
        if (name.empty() || name.find('=') != std::string::npos || name.find('\0') != std::string::npos) continue;
        if (is_loader_variable(name)) continue;
        put(name, value.substr(0, value.find('\0')));
    }
    std::vector<std::string> out;
    out.reserve(order.size());
    for (auto& name : order) out.push_back(name + "=" + values[name]);
    return out;
}

std::variant<SpawnedProcess, SpawnFailure> spawn_program(const ExecRequest& request) {
    auto path = resolve_program(request.file);
    if (!path) return SpawnFailure{"ENOENT", -2};

    Fd out_read, out_write, err_read, err_write;
    if (request.output_fd < 0) {
        int out_pipe[2];
        int err_pipe[2];
        if (::pipe2(out_pipe, O_CLOEXEC) != 0) return failure_of(errno);
        out_read = Fd(out_pipe[0]);
        out_write = Fd(out_pipe[1]);
        if (::pipe2(err_pipe, O_CLOEXEC) != 0) return failure_of(errno);
        err_read = Fd(err_pipe[0]);
        err_write = Fd(err_pipe[1]);
    }
    int out_target = request.output_fd < 0 ? out_write.get() : request.output_fd;
    int err_target = request.output_fd < 0 ? err_write.get() : request.output_fd;

    SpawnSetup setup;
    posix_spawn_file_actions_addopen(&setup.actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&setup.actions, out_target, 1);
    posix_spawn_file_actions_adddup2(&setup.actions, err_target, 2);
    // The server's sockets and files are no business of the program.
    posix_spawn_file_actions_addclosefrom_np(&setup.actions, 3);
    if (request.cwd) posix_spawn_file_actions_addchdir_np(&setup.actions, request.cwd->c_str());

    // Ignored signals survive exec: give the program the usual defaults and an empty mask.
    sigset_t defaults;
    sigemptyset(&defaults);
    for (int sig : {SIGPIPE, SIGHUP, SIGINT, SIGQUIT, SIGTERM, SIGCHLD, SIGUSR1, SIGUSR2}) sigaddset(&defaults, sig);
    sigset_t empty_mask;
    sigemptyset(&empty_mask);
    posix_spawnattr_setsigdefault(&setup.attr, &defaults);
    posix_spawnattr_setsigmask(&setup.attr, &empty_mask);
    posix_spawnattr_setflags(&setup.attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

    std::vector<std::string> arg_texts;
    arg_texts.push_back(request.file);
    for (auto& a : request.args) arg_texts.push_back(a);
    std::vector<char*> argv;
    for (auto& a : arg_texts) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> env_texts = program_environment(request.env);
    std::vector<char*> envp;
    for (auto& e : env_texts) envp.push_back(e.data());
    envp.push_back(nullptr);

    pid_t pid = 0;
    int rc = ::posix_spawn(&pid, path->c_str(), &setup.actions, &setup.attr, argv.data(), envp.data());
    if (rc != 0) return failure_of(rc);
    out_write.reset();
    err_write.reset();

    int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    if (pidfd < 0) {
        // Still our unreaped child, so this pid can't have been reused yet.
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
        return SpawnFailure{"EIO", -5};
    }
    ::fcntl(pidfd, F_SETFD, FD_CLOEXEC);
    return SpawnedProcess{pid, pidfd, out_read.release(), err_read.release()};
}

}  // namespace vorn
