#include "platform/os/pages.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>

namespace os {
namespace {
#ifdef MADV_POPULATE_WRITE
constexpr int kPopulateWrite = MADV_POPULATE_WRITE;
#else
constexpr int kPopulateWrite = 23;  // Linux 5.14
#endif
constexpr size_t kHugePage = size_t(2) << 20;

size_t PageSize() {
  static const size_t page = size_t(sysconf(_SC_PAGESIZE));
  return page;
}

// Kept just before a buffer, in the page below its first huge page.
struct Mapping {
  void* at;
  size_t bytes;
};

void* MapPages(size_t bytes, bool made) {
  if (bytes > SIZE_MAX - 2 * kHugePage) return nullptr;
  // Less than a huge page stays on small ones: a whole huge page made for
  // a small picture would only cost memory.
  const size_t align = bytes >= kHugePage ? kHugePage : PageSize();
  const size_t rounded = std::max<size_t>((bytes + align - 1) / align * align, align);
  // Room below the aligned buffer for at least a page holding its mapping.
  const size_t span = rounded + align;
  void* map = mmap(nullptr, span, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (map == MAP_FAILED) return nullptr;
  const uintptr_t data = (uintptr_t(map) + PageSize() + align - 1) / align * align;
  auto* mapping = reinterpret_cast<Mapping*>(data) - 1;
  mapping->at = map;
  mapping->bytes = span;
  if (made) {
    MakePages(reinterpret_cast<void*>(data), rounded);
  } else if (align == kHugePage) {
    // Read, each huge page maps the kernel's zero page in one fault.
    madvise(reinterpret_cast<void*>(data), rounded, MADV_HUGEPAGE);
  }
  return reinterpret_cast<void*>(data);
}
}  // namespace

void* AllocMadePages(size_t bytes) { return MapPages(bytes, true); }

const void* MapZeroPages(size_t bytes) { return MapPages(bytes, false); }

void FreeMadePages(const void* at) {
  if (!at) return;
  const Mapping mapping = *(static_cast<const Mapping*>(at) - 1);
  munmap(mapping.at, mapping.bytes);
}

void MakePages(void* at, size_t bytes) {
  if (!at || bytes == 0) return;
  const uintptr_t page = PageSize();
  const uintptr_t first = (uintptr_t(at) + page - 1) / page * page;
  const uintptr_t end = (uintptr_t(at) + bytes) / page * page;
  if (end <= first) return;
  // Huge pages only where whole ones fit: advice on less gains nothing and
  // splits the heap's mapping. Shared memory refuses it: made all the same.
  const uintptr_t hugeFirst = (first + kHugePage - 1) / kHugePage * kHugePage;
  const uintptr_t hugeEnd = end / kHugePage * kHugePage;
  if (hugeEnd > hugeFirst) madvise(reinterpret_cast<void*>(hugeFirst), hugeEnd - hugeFirst, MADV_HUGEPAGE);
  madvise(reinterpret_cast<void*>(first), end - first, kPopulateWrite);
}
}  // namespace os
