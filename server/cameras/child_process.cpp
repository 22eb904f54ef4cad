#include "server/cameras/child_process.hpp"

#include <signal.h>
#include <sys/wait.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/pidfd.hpp"
#include "runtime/process/child_reaper.hpp"
#include "runtime/process/piped_spawn.hpp"

namespace vorn {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

std::variant<std::unique_ptr<ChildProcess>, int> ChildProcess::start(const asio::any_io_executor& executor,
                                                                      const std::string& program,
                                                                      const std::vector<std::string>& args) {
    // By convention argv[0] is the program itself; the caller's arguments follow it.
    std::vector<std::string> argv{program};
    argv.insert(argv.end(), args.begin(), args.end());
    PipedSpawn spawn{program, true, std::move(argv)};
    // A server killed outright takes its programs with it (the network threads that start them
    // live as long as the server).
    spawn.die_with_parent = true;
    auto started = spawn_piped(spawn);
    if (auto* error = std::get_if<int>(&started)) return *error;
    auto& child = std::get<PipedChild>(started);
    // The constructor is private, so std::make_unique can't reach it.
    return std::unique_ptr<ChildProcess>(
        new ChildProcess(executor, child.pid, child.pidfd, child.stdout_fd, child.stderr_fd));
}

ChildProcess::ChildProcess(const asio::any_io_executor& executor, int pid, int pidfd, int stdout_fd, int stderr_fd)
    : pid_(pid), pidfd_(executor, pidfd), stdout_(executor, stdout_fd), stderr_(executor, stderr_fd) {}

ChildProcess::~ChildProcess() {
    if (reaped_ || try_reap()) return;
    // One slow to die (uninterruptible sleep, a tracer holding its exit) must not hold us up.
    signal_pidfd(pidfd_.native_handle(), SIGKILL);
    reap_in_background(pidfd_.release());
}

void ChildProcess::signal(int number) { signal_pidfd(pidfd_.native_handle(), number); }

std::optional<ChildExit> ChildProcess::try_reap() {
    auto ended = reap_pidfd_now(pidfd_.native_handle());
    if (!ended) return std::nullopt;  // still running
    reaped_ = true;
    if (ended->error != 0) return ChildExit{};
    if (ended->info.si_code == CLD_EXITED) return ChildExit{ended->info.si_status};
    return ChildExit{128 + ended->info.si_status};
}

asio::awaitable<std::optional<ChildExit>> ChildProcess::wait_exit(std::chrono::milliseconds limit) {
    asio::steady_timer deadline(co_await asio::this_coro::executor, limit);
    for (;;) {
        if (auto exit = try_reap()) co_return exit;
        // The pidfd turns readable when the program ends.
        auto woke = co_await (pidfd_.async_wait(asio::posix::descriptor_base::wait_read,
                                                asio::as_tuple(asio::use_awaitable)) ||
                              deadline.async_wait(asio::as_tuple(asio::use_awaitable)));
        // The deadline won; one last try catches an exit that arrived at the same moment.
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
    // With a grace of 2 seconds, end() waits about 4 seconds in all before it gives up with
    // nullopt.
    co_return co_await wait_exit(grace);
}

}  // namespace vorn
