// Runs a system tool (systemctl, useradd, ufw, firewall-cmd) with its arguments as a list - no
// shell between us - and waits for it, within a time limit, collecting what it printed.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace vorn {

struct ProgramRun {
    std::optional<int> exit_code;  // nullopt: it did not start, timed out or was killed
    std::string output;            // standard output, then standard error, cut at 64 KiB each
    std::string error;             // why there is no exit code
    bool ok() const { return exit_code && *exit_code == 0; }
    // The tool's own words when it failed, else the error: for messages.
    std::string failure_text() const;
};

ProgramRun run_program(const std::string& program, const std::vector<std::string>& args,
                       std::chrono::milliseconds limit = std::chrono::seconds(30));

// True when `program` is found on the search path.
bool program_available(const std::string& program);

}  // namespace vorn
