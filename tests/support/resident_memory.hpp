// What this test process holds in memory, for tests that bound what outside input can make it hold.
#pragma once

#include <unistd.h>

#include <cstddef>
#include <fstream>

namespace vorn::test {

// The resident size of this process, in bytes.
inline std::size_t resident_bytes() {
    std::ifstream statm("/proc/self/statm");
    std::size_t pages = 0, resident = 0;
    statm >> pages >> resident;
    return resident * static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
}

}  // namespace vorn::test
