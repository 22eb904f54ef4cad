// A program that one task starts and owns: its standard input is the null device, its standard
// output and standard error are pipes to us. It is held through a pidfd taken while it is still our
// unreaped child, so a signal can never reach another process that reused its pid; and it never
// outlives its owner: dropping it kills a program still running and leaves the reaping to the
// process-wide reaper; and a server that is killed outright (kill -9) takes it along.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace vorn {

// How a program ended. The code is its exit code, or 128 plus the signal that ended it, as a shell
// reports it; nullopt when the status was lost (another waiter took it).
struct ChildExit {
    std::optional<int> code;
};

class ChildProcess {
public:
    // Starts `program` (a path, or a bare name looked up on PATH) with `args`; the working folder and
    // environment are ours. On failure, the operating system's error number.
    static std::variant<std::unique_ptr<ChildProcess>, int> start(const boost::asio::any_io_executor& executor,
                                                                   const std::string& program,
                                                                   const std::vector<std::string>& args);
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    int pid() const { return pid_; }
    boost::asio::posix::stream_descriptor& stdout_pipe() { return stdout_; }
    boost::asio::posix::stream_descriptor& stderr_pipe() { return stderr_; }

    // Asks the program to end with SIGTERM and gives it `grace`; then SIGKILL and as long again.
    // Returns how it ended, or nullopt when it still could not be reaped (the reaper takes it over).
    boost::asio::awaitable<std::optional<ChildExit>> end(std::chrono::milliseconds grace);

private:
    ChildProcess(const boost::asio::any_io_executor& executor, int pid, int pidfd, int stdout_fd, int stderr_fd);
    std::optional<ChildExit> try_reap();
    boost::asio::awaitable<std::optional<ChildExit>> wait_exit(std::chrono::milliseconds limit);
    void signal(int number);

    int pid_;
    boost::asio::posix::stream_descriptor pidfd_;
    boost::asio::posix::stream_descriptor stdout_;
    boost::asio::posix::stream_descriptor stderr_;
    bool reaped_ = false;
};

}  // namespace vorn
