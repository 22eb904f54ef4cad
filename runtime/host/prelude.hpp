// The driver prelude, joined from runtime/prelude/*.js and built into the program.
#pragma once

#include <string_view>

namespace vorn {

extern const std::string_view prelude_source;

}  // namespace vorn
