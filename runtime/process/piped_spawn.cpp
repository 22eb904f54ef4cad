#include "runtime/process/piped_spawn.hpp"

#include <fcntl.h>
#include <linux/close_range.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string_view>
#include <utility>

#include "common/pidfd.hpp"
#include "common/unique_fd.hpp"

extern char** environ;

namespace vorn {

namespace {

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

// The signals a started program gets back at their defaults, ignored or handled as they may be here.
constexpr int DEFAULT_SIGNALS[] = {SIGPIPE, SIGHUP, SIGINT, SIGQUIT, SIGTERM, SIGCHLD, SIGUSR1, SIGUSR2};

// The paths execvp would try for `program`, in its order; built before the fork, as nothing may
// allocate between fork and exec in a process with other threads.
std::vector<std::string> exec_candidates(const PipedSpawn& spawn) {
    if (!spawn.search_path || spawn.program.find('/') != std::string::npos) return {spawn.program};
    const char* env_path = std::getenv("PATH");
    std::string_view search = env_path ? env_path : "/bin:/usr/bin";
    std::vector<std::string> candidates;
    for (;;) {
        auto colon = search.find(':');
        std::string_view folder = search.substr(0, colon);
        candidates.push_back((folder.empty() ? std::string(".") : std::string(folder)) + "/" + spawn.program);
        if (colon == std::string_view::npos) break;
        search = search.substr(colon + 1);
    }
    return candidates;
}

// Between fork and exec only async-signal-safe calls: the other threads of the server may have
// held any lock at the moment of the fork. The reason of a failure goes back through `report`.
[[noreturn]] void exec_in_child(pid_t parent, const std::vector<std::string>& candidates, char* const* argv,
                                char* const* envp, int out_target, int err_target, const std::string* cwd, int report) {
    auto fail = [report](int error) {
        (void)!::write(report, &error, sizeof error);
        ::_exit(127);
    };
    for (int sig : DEFAULT_SIGNALS) ::signal(sig, SIG_DFL);
    sigset_t empty_mask;
    sigemptyset(&empty_mask);
    ::sigprocmask(SIG_SETMASK, &empty_mask, nullptr);
    if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) fail(errno);
    // The server may have died before the line above: then no signal will come, so go now.
    if (::getppid() != parent) ::_exit(127);
    int null_fd = ::open("/dev/null", O_RDONLY);
    if (null_fd < 0) fail(errno);
    if (::dup2(null_fd, 0) < 0 || ::dup2(out_target, 1) < 0 || ::dup2(err_target, 2) < 0) fail(errno);
    // The server's sockets and files are no business of the program; the report pipe closes at exec.
    if (::syscall(SYS_close_range, 3U, ~0U, CLOSE_RANGE_CLOEXEC) != 0) {
        for (int fd = 3; fd < 65536; ++fd)
            if (fd != report) ::close(fd);
    }
    if (cwd && ::chdir(cwd->c_str()) != 0) fail(errno);
    int error = ENOENT;
    for (const std::string& path : candidates) {
        ::execve(path.c_str(), argv, envp);
        // As execvp: a folder without the program, or one we may not search, tells nothing yet.
        if (errno != ENOENT && errno != ENOTDIR) error = errno;
        if (errno != ENOENT && errno != ENOTDIR && errno != EACCES) break;
    }
    fail(error);
    ::_exit(127);
}

struct Forked {
    pid_t pid = -1;
    int error = 0;  // why the program didn't start, when pid is -1
};

// fork and exec, for what posix_spawn can't set up: the parent-death signal.
Forked fork_exec(const PipedSpawn& spawn, char* const* argv, char* const* envp, int out_target,
                                   int err_target) {
    std::vector<std::string> candidates = exec_candidates(spawn);
    int report_pipe[2];
    if (::pipe2(report_pipe, O_CLOEXEC) != 0) return {-1, errno};
    UniqueFd report_read(report_pipe[0]), report_write(report_pipe[1]);
    pid_t parent = ::getpid();
    pid_t pid = ::fork();
    if (pid < 0) return {-1, errno};
    if (pid == 0) exec_in_child(parent, candidates, argv, envp, out_target, err_target, spawn.cwd, report_write.get());
    report_write.reset();
    // Nothing comes when exec succeeded: the pipe closed with it.
    int error = 0;
    ssize_t n;
    do {
        n = ::read(report_read.get(), &error, sizeof error);
    } while (n < 0 && errno == EINTR);
    if (n == static_cast<ssize_t>(sizeof error)) {
        ::waitpid(pid, nullptr, 0);
        return {-1, error};
    }
    return {pid, 0};
}

}  // namespace

std::variant<PipedChild, int> spawn_piped(const PipedSpawn& spawn) {
    UniqueFd out_read, out_write, err_read, err_write;
    if (spawn.output_fd < 0) {
        int out_pipe[2];
        int err_pipe[2];
        if (::pipe2(out_pipe, O_CLOEXEC) != 0) return errno;
        out_read.reset(out_pipe[0]);
        out_write.reset(out_pipe[1]);
        if (::pipe2(err_pipe, O_CLOEXEC) != 0) return errno;
        err_read.reset(err_pipe[0]);
        err_write.reset(err_pipe[1]);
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
    for (int sig : DEFAULT_SIGNALS) sigaddset(&defaults, sig);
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
    if (spawn.die_with_parent) {
        Forked forked = fork_exec(spawn, argv.data(), envp, out_target, err_target);
        if (forked.pid < 0) return forked.error;
        pid = forked.pid;
    } else {
        int rc = spawn.search_path
                     ? ::posix_spawnp(&pid, spawn.program.c_str(), &setup.actions, &setup.attr, argv.data(), envp)
                     : ::posix_spawn(&pid, spawn.program.c_str(), &setup.actions, &setup.attr, argv.data(), envp);
        if (rc != 0) return rc;
    }
    out_write.reset();
    err_write.reset();

    int pidfd = open_pidfd(pid);
    if (pidfd < 0) {
        int error = errno;
        // Still our unreaped child, so this pid can't have been reused yet.
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
        return error;
    }
    return PipedChild{pid, pidfd, out_read.release(), err_read.release()};
}

}  // namespace vorn
