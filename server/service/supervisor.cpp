#include "server/service/supervisor.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include "runtime/process/child_reaper.hpp"
#include "runtime/process/exec_file.hpp"

#ifndef P_PIDFD
#define P_PIDFD 3
#endif

namespace vorn {

namespace {

using Clock = std::chrono::steady_clock;

void send_signal(int pidfd, int number) { ::syscall(SYS_pidfd_send_signal, pidfd, number, nullptr, 0); }

// True once the child has exited (and is reaped); a failed question counts as still running.
bool reaped(int pidfd) {
    siginfo_t info{};
    int rc = ::waitid(static_cast<idtype_t>(P_PIDFD), pidfd, &info, WEXITED | WNOHANG);
    if (rc != 0) return errno == ECHILD;  // not ours to wait for any more
    return info.si_pid != 0;
}

// Waits up to `limit` for the child to exit; true when it did.
bool await_exit(int pidfd, std::chrono::milliseconds limit) {
    auto deadline = Clock::now() + limit;
    for (;;) {
        if (reaped(pidfd)) return true;
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) return false;
        pollfd fd{pidfd, POLLIN, 0};
        ::poll(&fd, 1, static_cast<int>(left));
    }
}

// SIGTERM first, so that the server ends the way a stopped service should; SIGKILL when it won't.
// Takes the pidfd over.
SupervisorStep end_child(int pidfd, std::chrono::milliseconds grace) {
    send_signal(pidfd, SIGTERM);
    if (await_exit(pidfd, grace)) {
        ::close(pidfd);
        return SupervisorStep::Terminated;
    }
    send_signal(pidfd, SIGKILL);
    if (await_exit(pidfd, grace)) ::close(pidfd);
    else reap_in_background(pidfd);  // stuck in the kernel: don't hold up the stop for it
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
        report(SupervisorStep::Started, child.pid);

        for (;;) {
            pollfd fds[2] = {{stop.descriptor(), POLLIN, 0}, {child.pidfd, POLLIN, 0}};
            ::poll(fds, 2, static_cast<int>(timing.watch_round.count()));
            if (fds[0].revents != 0) {
                report(end_child(child.pidfd, timing.stop_grace), child.pid);
                return;
            }
            if (reaped(child.pidfd)) break;
        }
        ::close(child.pidfd);
        report(SupervisorStep::Exited, child.pid);
        if (stop.wait_for(timing.restart_delay)) return;
    }
}

}  // namespace vorn
