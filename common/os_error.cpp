/*
 * Turns errno values into text, the longer form wrapping the shorter one.
 */
#include "common/os_error.hpp"

#include <system_error>

namespace vorn {

// The generic category reads numbers as POSIX errno values.
std::string os_error_message(int error_number) { return std::generic_category().message(error_number); }

std::string os_error_text(int error_number) {
    return os_error_message(error_number) + " (os error " + std::to_string(error_number) + ")";
}

}  // namespace vorn
