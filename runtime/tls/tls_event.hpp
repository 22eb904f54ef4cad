// What a TLS socket task posts back to its driver thread, and the commands it takes.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "runtime/engine/js_value.hpp"

namespace vorn {

struct TlsSecureConnect {};
struct TlsData {
    Bytes bytes;
};
// The peer closed its side.
struct TlsEnd {};
// The outcome of one Write.
struct TlsWritten {
    std::uint32_t seq = 0;
    std::optional<std::string> error;
};
struct TlsError {
    std::string message;
};
// Always the last event of a socket.
struct TlsClose {
    bool had_error = false;
};

struct TlsEvent {
    std::variant<TlsSecureConnect, TlsData, TlsEnd, TlsWritten, TlsError, TlsClose> value;

    bool is_close() const { return std::holds_alternative<TlsClose>(value); }
};

struct TlsWrite {
    std::uint32_t seq = 0;
    Bytes bytes;
};
// Shut down the write side; reading goes on until the peer closes.
struct TlsEndCommand {};
using TlsCommand = std::variant<TlsWrite, TlsEndCommand>;

}  // namespace vorn
