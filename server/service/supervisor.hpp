// The running service: keeps the ordinary server going as a child process with its output in the
// log, starts it again after it exits, and ends it when the service is stopped.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "server/service/stop_signal.hpp"

namespace vorn {

struct SupervisedProgram {
    std::filesystem::path program;
    std::vector<std::string> args;
    std::filesystem::path working_folder;
    std::filesystem::path log_path;  // appended to, created owner-only
};

struct SupervisorTiming {
    std::chrono::milliseconds watch_round{500};   // longest time between looks at the child
    std::chrono::milliseconds restart_delay{2000};
    // A child that ignores SIGTERM is killed after this; the unit's stop time-out is longer.
    std::chrono::milliseconds stop_grace{10000};
};

// What happened, for the tests and anyone watching: each step with the child's process id.
enum class SupervisorStep { Started, Exited, Terminated, Killed, StartFailed };
using SupervisorObserver = std::function<void(SupervisorStep, int pid)>;

// Returns once a stop was asked for (the child ended) or a child could not be started.
void supervise(const SupervisedProgram& program, StopSignal& stop, const SupervisorTiming& timing = {},
               const SupervisorObserver& observe = {});

}  // namespace vorn
