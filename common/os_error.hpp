// How the operating system's error numbers read in messages. Safe on any thread (unlike strerror).
#pragma once

#include <string>

namespace vorn {

// "No such file or directory"
std::string os_error_message(int error_number);

// "No such file or directory (os error 2)"
std::string os_error_text(int error_number);

}  // namespace vorn
