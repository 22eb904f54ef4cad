// A child process held through a pidfd: a descriptor taken while the process is still our unreaped
// child, so a signal or a wait through it can never reach another process that reused its pid.
#pragma once

#include <signal.h>

#include <chrono>
#include <optional>

namespace vorn {

// A pidfd for `pid`, closed on exec; -1 with errno set when none could be opened.
int open_pidfd(int pid);

// Sends signal `number` through the pidfd; false when it could not be sent.
bool signal_pidfd(int pidfd, int number);

// An ended child as waitid saw it: `error` 0 with its status in `info`, or waitid's errno (ECHILD:
// another waiter took the status, so it is lost).
struct PidfdExit {
    int error = 0;
    siginfo_t info{};
};

// Reaps the child when it has ended, without waiting; nullopt while it still runs.
std::optional<PidfdExit> reap_pidfd_now(int pidfd);

// Waits on this thread until the child has ended or `deadline` has passed, and reaps it; nullopt
// when it still runs then.
std::optional<PidfdExit> reap_pidfd_by(int pidfd, std::chrono::steady_clock::time_point deadline);

}  // namespace vorn
