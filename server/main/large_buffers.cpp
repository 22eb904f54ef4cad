#include "server/main/large_buffers.hpp"

#include <malloc.h>

namespace vorn {

void map_large_buffers_apart() {
    // A fixed threshold also turns off the allocator's moving one.
    ::mallopt(M_MMAP_THRESHOLD, 128 * 1024);
}

}  // namespace vorn
