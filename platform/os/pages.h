// Frame-sized buffers made whole before their first write. Written page by
// page, a fresh buffer takes a page fault for every 4 KB, and on a virtual
// machine each costs microseconds: an 8 MB picture's first copy took 10 ms,
// several frame times beside busy loops. Made in one call on huge pages it
// takes about 2 ms.
#pragma once

#include <cstddef>

namespace os {
// At least `bytes`, aligned to a huge page and made; free with std::free.
// Null when out of memory.
void* AllocMadePages(size_t bytes);
// Makes the whole pages within [at, at + bytes) now, on huge pages where
// the kernel gives them (kernels before 5.14 make them as they are written).
void MakePages(void* at, size_t bytes);
}  // namespace os
