// How the process's allocator keeps large buffers.
#pragma once

namespace vorn {

// Buffers of 128 KiB and more (a page's long message, a body, an upload's pieces) get pages of
// their own and give them back when freed. Left to itself, the allocator raises that bar after the
// first such buffer is freed and serves later ones from its per-thread heaps, where freed room stays
// resident: 400 pages that each sent a few 1 MiB texts kept the server 100 MB larger after the load.
// Call once at start, before threads are made.
void map_large_buffers_apart();

}  // namespace vorn
