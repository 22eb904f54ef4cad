// Starting a program with its standard input on the null device and its standard output and
// error on pipes to us (or both on one given descriptor, such as a log file). It is held through a pidfd taken while it is still our unreaped child, so
// a signal can never reach another process that reused its pid. Drivers' execFile and the camera
// feeds start their programs this way.
#pragma once

#include <string>
#include <variant>
#include <vector>

namespace vorn {

struct PipedChild {
    int pid = 0;
    int pidfd = -1;
    int stdout_fd = -1;  // read ends of the output pipes; -1 with an output_fd
    int stderr_fd = -1;
};

struct PipedSpawn {
    std::string program;            // a path, or with search_path a bare name looked up on PATH
    bool search_path = false;
    std::vector<std::string> argv;  // the program's name as it sees it first
    char* const* envp = nullptr;    // null: our own environment
    const std::string* cwd = nullptr;  // null: our own working folder
    int output_fd = -1;                // when set: both outputs go there instead of to pipes
    // The program is killed when the thread that starts it ends (with it, the whole server:
    // a kill -9 leaves nothing behind). Start such programs only from threads that live as long
    // as the process.
    bool die_with_parent = false;
};

// The started program, or the operating system's error number. The program gets the usual signal
// dispositions and an empty signal mask, and none of our other descriptors.
std::variant<PipedChild, int> spawn_piped(const PipedSpawn& spawn);

}  // namespace vorn
