// Running the allowed programs for drivers: the allowed-programs check, the start of the process
// and the task on the driver thread's io_context that collects its outputs and exit code and posts
// one ExecResult.
//
// A process is held through a pidfd taken right after the spawn, while it is still our unreaped
// child, so ending it can never hit another process that reused its pid.
#pragma once

#include <boost/asio/io_context.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "runtime/process/exec_result.hpp"
#include "runtime/process/piped_spawn.hpp"

namespace vorn {

struct ExecRequest {
    std::string file;
    std::vector<std::string> args;
    std::optional<std::string> cwd;
    std::vector<std::pair<std::string, std::string>> env;  // added to the inherited environment
    std::uint64_t timeout_ms = 0;                          // 0: no time-out
    std::uint64_t max_buffer = 0;
    // When set, the program writes its standard output and error to this descriptor (a log file)
    // and no pipes are made; spawn_program leaves it open.
    int output_fd = -1;
};

// Delivers the one result of a process to its driver thread; called on the io_context's thread.
using ExecPost = std::function<void(ExecResult)>;

class ExecTask;

// The driver's hold on a running process, kept in its child-process map. Dropping it (the result
// was handled, or the driver stops) ends a process that is still running, without a result.
class ExecHandle {
public:
    explicit ExecHandle(std::shared_ptr<ExecTask> task);
    ExecHandle(ExecHandle&&) noexcept;
    ExecHandle& operator=(ExecHandle&&) noexcept;
    ~ExecHandle();

    // Every accepted signal ends the process the same way (reported as exit code 1). False for an
    // unknown signal name or a process that is already gone.
    bool kill(std::string_view signal);
    // Ends the process if it still runs; its result is never posted.
    void abort();

private:
    std::shared_ptr<ExecTask> task_;
};

struct StartedExec {
    std::uint32_t pid = 0;
    ExecHandle handle;
};

// True for exactly SIGHUP, SIGINT, SIGKILL, SIGTERM, SIGUSR1 and SIGUSR2.
bool is_known_signal(std::string_view name);

// Checks the allowed-programs list and starts the program. A refused or failed start posts its
// result at once and returns nothing; otherwise the task posts when the process is done.
std::optional<StartedExec> run_exec_file(boost::asio::io_context& io, const ExecRequest& request, ExecPost post);

// ---- the spawn itself (exec_spawn.cpp) ----

using SpawnedProcess = PipedChild;
struct SpawnFailure {
    std::string code;  // "ENOENT", "EACCES" or "EIO"
    int errno_value = 0;
};

// The program's absolute path, found with the server's own search path (never the driver's).
std::optional<std::string> resolve_program(const std::string& file);

// The environment the program gets: the server's own, with the driver's pairs added or replacing;
// loader variables and malformed names from the driver are left out.
std::vector<std::string> program_environment(const std::vector<std::pair<std::string, std::string>>& extra);

std::variant<SpawnedProcess, SpawnFailure> spawn_program(const ExecRequest& request);

}  // namespace vorn
