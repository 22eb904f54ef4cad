// The stop request of the running service: set once (by SIGTERM from the service manager, or by a
// test), waited for with a time limit, and readable as a descriptor so that the supervisor can wait
// for it and for its child at the same time.
#pragma once

#include <chrono>

namespace vorn {

class StopSignal {
public:
    StopSignal();
    ~StopSignal();
    StopSignal(const StopSignal&) = delete;
    StopSignal& operator=(const StopSignal&) = delete;

    // Safe inside a signal handler.
    void notify();
    // True once a stop was asked for; waits up to `limit` for one.
    bool wait_for(std::chrono::milliseconds limit);
    // Turns readable once a stop was asked for, and stays so.
    int descriptor() const { return read_fd_; }

    // SIGTERM notifies this signal until it is destroyed.
    void notify_on_sigterm();

private:
    int read_fd_ = -1;
    int write_fd_ = -1;
    bool handles_sigterm_ = false;
};

}  // namespace vorn
