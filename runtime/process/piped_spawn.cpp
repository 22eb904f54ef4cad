#include "runtime/process/piped_spawn.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

extern char** environ;

namespace vorn {

namespace {

// Closes a descriptor unless it was handed on.
class Fd {
public:
    explicit Fd(int fd = -1) : fd_(fd) {}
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
    int fd_;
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

}  // namespace

std::variant<PipedChild, int> spawn_piped(const PipedSpawn& spawn) {
    Fd out_read, out_write, err_read, err_write;
    if (spawn.output_fd < 0) {
        int out_pipe[2];
        int err_pipe[2];
        if (::pipe2(out_pipe, O_CLOEXEC) != 0) return errno;
        out_read = Fd(out_pipe[0]);
        out_write = Fd(out_pipe[1]);
        if (::pipe2(err_pipe, O_CLOEXEC) != 0) return errno;
        err_read = Fd(err_pipe[0]);
        err_write = Fd(err_pipe[1]);
    }
    int out_target = spawn.output_fd < 0 ? out_write.get() : spawn.output_fd;
    int err_target = spawn.output_fd < 0 ? err_write.get() : spawn.output_fd;

    SpawnSetup setup;
    posix_spawn_file_actions_addopen(&setup.actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&setup.actions, out_target, 1);
    posix_spawn_file_actions_adddup2(&setup.actions, err_target, 2);
    // The server's sockets and files are no business of the program.
    posix_spawn_file_actions_addclosefrom_np(&setup.actions, 3);
    if (spawn.cwd) posix_spawn_file_actions_addchdir_np(&setup.actions, spawn.cwd->c_str());

    // Ignored signals survive exec: give the program the usual defaults and an empty mask.
    sigset_t defaults;
    sigemptyset(&defaults);
    for (int sig : {SIGPIPE, SIGHUP, SIGINT, SIGQUIT, SIGTERM, SIGCHLD, SIGUSR1, SIGUSR2}) sigaddset(&defaults, sig);
    sigset_t empty_mask;
    sigemptyset(&empty_mask);
    posix_spawnattr_setsigdefault(&setup.attr, &defaults);
    posix_spawnattr_setsigmask(&setup.attr, &empty_mask);
    posix_spawnattr_setflags(&setup.attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

    std::vector<std::string> arg_texts = spawn.argv;
    std::vector<char*> argv;
    for (auto& text : arg_texts) argv.push_back(text.data());
    argv.push_back(nullptr);
    char* const* envp = spawn.envp ? spawn.envp : environ;

    pid_t pid = 0;
    int rc = spawn.search_path
                 ? ::posix_spawnp(&pid, spawn.program.c_str(), &setup.actions, &setup.attr, argv.data(), envp)
                 : ::posix_spawn(&pid, spawn.program.c_str(), &setup.actions, &setup.attr, argv.data(), envp);
    if (rc != 0) return rc;
    out_write.reset();
    err_write.reset();

    int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    if (pidfd < 0) {
        int error = errno;
        // Still our unreaped child, so this pid can't have been reused yet.
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
        return error;
    }
    ::fcntl(pidfd, F_SETFD, FD_CLOEXEC);
    return PipedChild{pid, pidfd, out_read.release(), err_read.release()};
}

}  // namespace vorn
