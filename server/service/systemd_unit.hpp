// The systemd unit that registers the service: what the registration says, in systemd's words.
#pragma once

#include <optional>
#include <string>

#include "server/service/service_platform.hpp"

namespace vorn {

// The unit file's text; nullopt when a path or name can't be written into a unit (a line break or
// another control character in it).
std::optional<std::string> systemd_unit_text(const ServiceRegistration& registration);

}  // namespace vorn
