// What an SSH client task posts back to its driver thread. Channel numbers are the driver's own
// (1, 2, 3 per client in exec order), never the wire's.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

namespace vorn {

struct SshReady {};
struct SshError {
    std::string message;
};
struct SshClose {};
struct SshExecStarted {
    std::uint32_t channel = 0;
    std::optional<std::string> error;
};
struct SshData {
    std::uint32_t channel = 0;
    std::string bytes;
    bool is_stderr = false;
};
struct SshExit {
    std::uint32_t channel = 0;
    std::optional<std::uint32_t> code;
    std::optional<std::string> signal;
};
// The server's host key, offered to the driver's own hostVerifier: the key blob, or the hex digest
// of it when the driver named a hostHash. The session waits for the verdict before signing in.
struct SshHostKey {
    std::string key;
    bool hashed = false;  // hex text rather than the key blob
};

struct SshEvent {
    std::variant<SshReady, SshError, SshClose, SshExecStarted, SshData, SshExit, SshHostKey> value;

    bool is_close() const { return std::holds_alternative<SshClose>(value); }
};

}  // namespace vorn
