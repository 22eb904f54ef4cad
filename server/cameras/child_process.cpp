#include "server/cameras/child_process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <cerrno>
#include <utility>

#include "runtime/process/child_reaper.hpp"

#ifndef P_PIDFD
#define P_PIDFD 3
#endif

extern char** environ;

namespace vorn {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

namespace {

// Closes a descriptor unless it was handed on.
class Fd {
public:
    explicit Fd(int fd = -1) : fd_(fd) {}
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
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

bool send_signal(int pidfd, int number) { return ::syscall(SYS_pidfd_send_signal, pidfd, number, nullptr, 0) == 0; }

}  // namespace

std::variant<std::unique_ptr<ChildProcess>, int> ChildProcess::start(const asio::any_io_executor& executor,
                                                                      const std::string& program,
                                                                      const std::vector<std::string>& args) {
    int out_pipe[2];
    int err_pipe[2];
    if (::pipe2(out_pipe, O_CLOEXEC) != 0) return errno;
    Fd out_read(out_pipe[0]), out_write(out_pipe[1]);
    if (::pipe2(err_pipe, O_CLOEXEC) != 0) return errno;
    Fd err_read(err_pipe[0]), err_write(err_pipe[1]);

    SpawnSetup setup;
    posix_spawn_file_actions_addopen(&setup.actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&setup.actions, out_write.get(), 1);
    posix_spawn_file_actions_adddup2(&setup.actions, err_write.get(), 2);
    // The server's sockets and files are no business of the program.
    posix_spawn_file_actions_addclosefrom_np(&setup.actions, 3);

    // Ignored signals survive exec: give the program the usual defaults and an empty mask.
    sigset_t defaults;
    sigemptyset(&defaults);
    for (int sig : {SIGPIPE, SIGHUP, SIGINT, SIGQUIT, SIGTERM, SIGCHLD, SIGUSR1, SIGUSR2}) sigaddset(&defaults, sig);
    sigset_t empty_mask;
    sigemptyset(&empty_mask);
    posix_spawnattr_setsigdefault(&setup.attr, &defaults);
    posix_spawnattr_setsigmask(&setup.attr, &empty_mask);
    posix_spawnattr_setflags(&setup.attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

    std::vector<std::string> texts;
    texts.push_back(program);
    texts.insert(texts.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& text : texts) argv.push_back(text.data());
    argv.push_back(nullptr);

    pid_t pid = 0;
    int rc = ::posix_spawnp(&pid, program.c_str(), &setup.actions, &setup.attr, argv.data(), environ);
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
    return std::unique_ptr<ChildProcess>(new ChildProcess(executor, pid, pidfd, out_read.release(), err_read.release()));
}

ChildProcess::ChildProcess(const asio::any_io_executor& executor, int pid, int pidfd, int stdout_fd, int stderr_fd)
    : pid_(pid), pidfd_(executor, pidfd), stdout_(executor, stdout_fd), stderr_(executor, stderr_fd) {}

ChildProcess::~ChildProcess() {
    if (reaped_ || try_reap()) return;
    // One slow to die (uninterruptible sleep, a tracer holding its exit) must not hold us up.
    send_signal(pidfd_.native_handle(), SIGKILL);
    reap_in_background(pidfd_.release());
}

void ChildProcess::signal(int number) { send_signal(pidfd_.native_handle(), number); }

std::optional<ChildExit> ChildProcess::try_reap() {
    siginfo_t info{};
    int rc = ::waitid(static_cast<idtype_t>(P_PIDFD), pidfd_.native_handle(), &info, WEXITED | WNOHANG);
    if (rc == 0 && info.si_pid == 0) return std::nullopt;  // still running
    reaped_ = true;
    if (rc != 0) return ChildExit{};
    if (info.si_code == CLD_EXITED) return ChildExit{info.si_status};
    return ChildExit{128 + info.si_status};
}

asio::awaitable<std::optional<ChildExit>> ChildProcess::wait_exit(std::chrono::milliseconds limit) {
    asio::steady_timer deadline(co_await asio::this_coro::executor, limit);
    for (;;) {
        if (auto exit = try_reap()) co_return exit;
        // The pidfd turns readable when the program ends.
        auto woke = co_await (pidfd_.async_wait(asio::posix::descriptor_base::wait_read,
                                                asio::as_tuple(asio::use_awaitable)) ||
                              deadline.async_wait(asio::as_tuple(asio::use_awaitable)));
        if (woke.index() == 1) co_return try_reap();
        auto [ec] = std::get<0>(woke);
        if (ec) co_return try_reap();
    }
}

asio::awaitable<std::optional<ChildExit>> ChildProcess::end(std::chrono::milliseconds grace) {
    if (reaped_) co_return std::nullopt;
    if (auto exit = try_reap()) co_return exit;
    signal(SIGTERM);
    if (auto exit = co_await wait_exit(grace)) co_return exit;
    signal(SIGKILL);
    co_return co_await wait_exit(grace);
}

}  // namespace vorn
