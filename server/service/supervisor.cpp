#include "server/service/supervisor.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>

#include "common/pidfd.hpp"
#include "common/unique_fd.hpp"
#include "runtime/process/child_reaper.hpp"
#include "runtime/process/exec_file.hpp"

namespace vorn {

namespace {

using Clock = std::chrono::steady_clock;

// Whether the child has ended (and is reaped): an exit, or not ours to wait for any more. Any other
// failed question counts as still running.
bool has_ended(const std::optional<PidfdExit>& ended) { return ended && (ended->error == 0 || ended->error == ECHILD); }

// Waits up to `limit` for the child to exit; true when it did.
bool await_exit(int pidfd, std::chrono::milliseconds limit) {
    return has_ended(reap_pidfd_by(pidfd, Clock::now() + limit));
}

// SIGTERM first, so that the server ends the way a stopped service should; SIGKILL when it won't.
SupervisorStep end_child(UniqueFd pidfd, std::chrono::milliseconds grace) {
    signal_pidfd(pidfd.get(), SIGTERM);
    if (await_exit(pidfd.get(), grace)) return SupervisorStep::Terminated;
    signal_pidfd(pidfd.get(), SIGKILL);
    // Stuck in the kernel: don't hold up the stop for it.
    if (!await_exit(pidfd.get(), grace)) reap_in_background(pidfd.release());
    return SupervisorStep::Killed;
}

}  // namespace

void supervise(const SupervisedProgram& program, StopSignal& stop, const SupervisorTiming& timing,
               const SupervisorObserver& observe) {
    auto report = [&](SupervisorStep step, int pid) {
        if (observe) observe(step, pid);
    };
    for (;;) {
        // Opened anew for each start: a log moved away by its reader is made again.
        int log = ::open(program.log_path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
        ExecRequest request;
        request.file = program.program.string();
        request.args = program.args;
        request.cwd = program.working_folder.string();
        // Without a log the output goes where ours goes (the journal, under systemd).
        request.output_fd = log >= 0 ? log : STDOUT_FILENO;
        auto spawned = spawn_program(request);
        if (log >= 0) ::close(log);
        if (std::holds_alternative<SpawnFailure>(spawned)) {
            report(SupervisorStep::StartFailed, 0);
            return;
        }
        const auto child = std::get<SpawnedProcess>(spawned);
        UniqueFd pidfd(child.pidfd);
        report(SupervisorStep::Started, child.pid);

        for (;;) {
            pollfd fds[2] = {{stop.descriptor(), POLLIN, 0}, {pidfd.get(), POLLIN, 0}};
            ::poll(fds, 2, static_cast<int>(timing.watch_round.count()));
            if (fds[0].revents != 0) {
                report(end_child(std::move(pidfd), timing.stop_grace), child.pid);
                return;
            }
            if (has_ended(reap_pidfd_now(pidfd.get()))) break;
        }
        pidfd.reset();
        report(SupervisorStep::Exited, child.pid);
        if (stop.wait_for(timing.restart_delay)) return;
    }
}

}  // namespace vorn
