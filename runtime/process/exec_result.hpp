// What a child-process task posts back to its driver thread: one result per execFile call.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace vorn {

struct ExecResult {
    std::string stdout_bytes;
    std::string stderr_bytes;
    std::optional<std::int32_t> code;       // unknown when the wait for the process failed
    std::optional<std::string> signal;      // kept for the driver's result shape; a kill reports code 1
    bool timed_out = false;
    std::optional<std::string> max_buffer;  // "stdout" or "stderr": the output that went over the limit
    std::optional<std::string> spawn_error; // "EACCES", "ENOENT" or "EIO" when no process ran
    std::optional<std::int32_t> spawn_errno;
};

}  // namespace vorn
