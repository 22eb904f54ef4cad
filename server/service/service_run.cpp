#include "server/service/service_run.hpp"

#include <cstdlib>

#include "server/service/service_files.hpp"

namespace vorn {

namespace fs = std::filesystem;

SupervisedProgram service_child(const fs::path& executable, const fs::path& data_folder) {
    return SupervisedProgram{executable, {"--port", saved_port_text(data_folder)}, data_folder, data_folder / LOG_FILE};
}

std::optional<std::string> service_dispatch(const fs::path& data_folder) {
    // systemd gives every process it starts for a unit the unit's invocation id.
    const char* invocation = std::getenv("INVOCATION_ID");
    if (!invocation || !*invocation) return "not started by systemd as a service: INVOCATION_ID is not set";

    StopSignal stop;
    stop.notify_on_sigterm();
    std::error_code ec;
    fs::path executable = fs::read_symlink("/proc/self/exe", ec);
    if (ec) executable.clear();  // the start fails, and the service ends
    // The server it starts keeps the data folder it is started in as its working folder, rather than
    // moving beside the program (root's folder, which the service account can't write).
    ::setenv("VORN_SERVICE_CHILD", "1", 1);
    supervise(service_child(executable, data_folder), stop);
    return std::nullopt;
}

}  // namespace vorn
