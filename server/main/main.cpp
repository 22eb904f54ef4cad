// vornix: the device orchestrator's one program.
#include <csignal>
#include <iostream>

#include "server/main/large_buffers.hpp"
#include "server/main/startup.hpp"

int main(int argc, char** argv) {
    // A peer that hangs up mid-write must not end the process.
    std::signal(SIGPIPE, SIG_IGN);
    vorn::map_large_buffers_apart();
    std::vector<std::string> args(argv, argv + argc);
    try {
        vorn::AsyncRuntime runtime;
        runtime.start();
        vorn::async_main(runtime, args);
    } catch (const std::exception& e) {
        std::cerr << "fatal: " << e.what() << std::endl;
        return 1;
    }
    return 0;
}
