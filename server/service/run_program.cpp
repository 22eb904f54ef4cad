#include "server/service/run_program.hpp"

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include "common/os_error.hpp"
#include "common/pidfd.hpp"
#include "common/unique_fd.hpp"
#include "runtime/process/child_reaper.hpp"
#include "runtime/process/exec_file.hpp"

namespace vorn {

namespace {

using Clock = std::chrono::steady_clock;

// A tool that prints more than this is not telling us anything we will show.
constexpr std::size_t output_cap = 64 * 1024;

// Never negative, because poll would take that as waiting without end; 0 makes it return at once.
int remaining_ms(Clock::time_point deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left > 0 ? static_cast<int>(left) : 0;
}

// Reads both pipes until the tool closes them or the time is up; false on time-out.
bool drain(int out_fd, int err_fd, std::string& out, std::string& err, Clock::time_point deadline) {
    pollfd fds[2] = {{out_fd, POLLIN, 0}, {err_fd, POLLIN, 0}};
    std::string* sinks[2] = {&out, &err};
    int open = 2;
    char buffer[4096];
    while (open > 0) {
        int ready = ::poll(fds, 2, remaining_ms(deadline));
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) return false;
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd < 0 || fds[i].revents == 0) continue;
            ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) {
                // poll skips negative descriptors, so the closed pipe drops out while the other is
                // still read.
                fds[i].fd = -1;
                --open;
                continue;
            }
            // Reading goes on past the cap with the bytes thrown away, or the tool would stall on
            // a full pipe. The test precedes the append, so a sink can run past the cap, to 65535
            // + 4096 = 69631 bytes at most.
            if (sinks[i]->size() < output_cap) sinks[i]->append(buffer, static_cast<std::size_t>(n));
        }
    }
    return true;
}

}  // namespace

// The tool's own words win over `error`, so after a time-out with partial output that output is
// shown and the time-out text isn't.
std::string ProgramRun::failure_text() const {
    std::string text = output;
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) text.pop_back();
    if (!text.empty()) return text;
    if (!error.empty()) return error;
    return exit_code ? "exit code " + std::to_string(*exit_code) : "failed";
}

ProgramRun run_program(const std::string& program, const std::vector<std::string>& args,
                       std::chrono::milliseconds limit) {
    ProgramRun run;
    ExecRequest request;
    request.file = program;
    request.args = args;
    request.env = {{"LC_ALL", "C"}};  // the tools' answers are read, so they must not be translated
    auto spawned = spawn_program(request);
    if (auto* failure = std::get_if<SpawnFailure>(&spawned)) {
        run.error = program + ": " + (failure->code == "ENOENT" ? std::string("not found") : failure->code);
        return run;
    }
    auto& child = std::get<SpawnedProcess>(spawned);
    UniqueFd pidfd(child.pidfd);
    auto deadline = Clock::now() + limit;
    std::string out, err;
    bool drained = drain(child.stdout_fd, child.stderr_fd, out, err, deadline);
    ::close(child.stdout_fd);
    ::close(child.stderr_fd);
    std::optional<PidfdExit> status;
    if (drained) status = reap_pidfd_by(pidfd.get(), deadline);
    if (!status) {
        signal_pidfd(pidfd.get(), SIGKILL);
        reap_in_background(pidfd.release());
        run.error = program + ": no answer within " + std::to_string(limit.count() / 1000) + " s";
        run.output = out + err;
        return run;
    }
    pidfd.reset();
    run.output = out + err;
    const siginfo_t& info = status->info;  // all zero when the status was lost
    if (info.si_code == CLD_EXITED) run.exit_code = info.si_status;
    else if (info.si_code == CLD_KILLED || info.si_code == CLD_DUMPED)
        run.error = program + ": ended by signal " + std::to_string(info.si_status);
    else run.error = program + ": its exit status was lost";
    return run;
}

bool program_available(const std::string& program) { return resolve_program(program).has_value(); }

}  // namespace vorn
