#include "common/pidfd.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

// Older C libraries don't name the pidfd id type of waitid yet; the kernel has taken it since 5.4.
#ifndef P_PIDFD
#define P_PIDFD 3
#endif

namespace vorn {

int open_pidfd(int pid) {
    int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    if (pidfd >= 0) ::fcntl(pidfd, F_SETFD, FD_CLOEXEC);
    return pidfd;
}

bool signal_pidfd(int pidfd, int number) { return ::syscall(SYS_pidfd_send_signal, pidfd, number, nullptr, 0) == 0; }

std::optional<PidfdExit> reap_pidfd_now(int pidfd) {
    for (;;) {
        PidfdExit ended;
        int rc = ::waitid(static_cast<idtype_t>(P_PIDFD), pidfd, &ended.info, WEXITED | WNOHANG);
        if (rc != 0 && errno == EINTR) continue;
        if (rc != 0) {
            ended.error = errno;
            return ended;
        }
        if (ended.info.si_pid == 0) return std::nullopt;  // still running
        return ended;
    }
}

std::optional<PidfdExit> reap_pidfd_by(int pidfd, std::chrono::steady_clock::time_point deadline) {
    using namespace std::chrono;
    for (;;) {
        if (auto ended = reap_pidfd_now(pidfd)) return ended;
        auto left = duration_cast<milliseconds>(deadline - steady_clock::now()).count();
        if (left <= 0) return std::nullopt;
        // The pidfd turns readable when the child ends; an interrupted poll just looks again.
        pollfd fd{pidfd, POLLIN, 0};
        ::poll(&fd, 1, static_cast<int>(std::min<long long>(left, 1 << 30)));
    }
}

}  // namespace vorn
