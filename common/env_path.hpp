// A file or folder named by an environment variable, as tests and packagers point the server's
// stores elsewhere.
#pragma once

#include <cstdlib>
#include <filesystem>

#include "common/utf8.hpp"

namespace vorn {

// The variable's path, or `fallback` when it is unset or isn't UTF-8 (paths are shown and stored
// as JSON text, which can't carry other bytes).
inline std::filesystem::path path_from_env(const char* variable, const std::filesystem::path& fallback) {
    const char* value = std::getenv(variable);
    if (value && is_valid_utf8(value)) return std::filesystem::path(value);
    return fallback;
}

}  // namespace vorn
