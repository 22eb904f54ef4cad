#include "server/service/stop_signal.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>

namespace vorn {

namespace {

// The handler may only write to a descriptor; this is the one it writes to.
volatile sig_atomic_t sigterm_fd = -1;

void on_sigterm(int) {
    int saved = errno;
    if (sigterm_fd >= 0) {
        [[maybe_unused]] auto n = ::write(sigterm_fd, "x", 1);
    }
    errno = saved;
}

}  // namespace

StopSignal::StopSignal() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) throw std::runtime_error("stop signal: no pipe");
    read_fd_ = fds[0];
    write_fd_ = fds[1];
}

StopSignal::~StopSignal() {
    if (handles_sigterm_) {
        ::signal(SIGTERM, SIG_DFL);
        sigterm_fd = -1;
    }
    ::close(read_fd_);
    ::close(write_fd_);
}

void StopSignal::notify() {
    // A full pipe already says "stop".
    [[maybe_unused]] auto n = ::write(write_fd_, "x", 1);
}

bool StopSignal::wait_for(std::chrono::milliseconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        // Rounded up, and the deadline looked at again after a quiet poll: poll counts whole
        // milliseconds, and a wait rounded down would end before the limit.
        auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        pollfd fd{read_fd_, POLLIN, 0};
        int ready = ::poll(&fd, 1, left.count() > 0 ? static_cast<int>(left.count()) : 0);
        if (ready > 0) return true;
        if (ready == 0 && std::chrono::steady_clock::now() >= deadline) return false;
        if (ready < 0 && errno != EINTR) return false;
    }
}

void StopSignal::notify_on_sigterm() {
    sigterm_fd = write_fd_;
    struct sigaction action {};
    action.sa_handler = on_sigterm;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    ::sigaction(SIGTERM, &action, nullptr);
    handles_sigterm_ = true;
}

}  // namespace vorn
