// Frame-sized buffers made whole before their first write. Written page by
// page, a fresh buffer takes a page fault for every 4 KB, and on a virtual
// machine each costs microseconds: an 8 MB picture's first copy took 10 ms,
// several frame times beside busy loops. Made in one call on huge pages it
// takes about 2 ms.
#pragma once

#include <cstddef>

namespace os {
// At least `bytes` on a mapping of its own, aligned to a huge page when at
// least one, and made; free with FreeMadePages. Null when out of memory.
// From the heap, a buffer shares the huge pages at its ends with other
// blocks, and those come 4 KB at a time (a third of an encoder's frame).
void* AllocMadePages(size_t bytes);
void FreeMadePages(const void* at);
// At least `bytes` of zeros, only to be read, that make no memory: read, the
// pages are the kernel's one page of zeros. Free with FreeMadePages.
const void* MapZeroPages(size_t bytes);
// Makes the whole pages within [at, at + bytes) now, on huge pages where
// the kernel gives them (kernels before 5.14 make them as they are written).
void MakePages(void* at, size_t bytes);
}  // namespace os
