#include "server/data/driver_seed.hpp"

#include <cstdlib>

#include "server/util/text.hpp"

namespace vorn {

// Until the catalogue writes its drivers out, the user's folder or the built-in tree is used as is.
DriverSeedReport seed_drivers_folder() {
    DriverSeedReport report{resolve_folder("VORN_DRIVERS", "drivers", EMBEDDED_DRIVERS), {}, {}, 0};
    return report;
}

}  // namespace vorn
