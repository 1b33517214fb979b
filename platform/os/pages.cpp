#include "platform/os/pages.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>

namespace os {
namespace {
#ifdef MADV_POPULATE_WRITE
constexpr int kPopulateWrite = MADV_POPULATE_WRITE;
#else
constexpr int kPopulateWrite = 23;  // Linux 5.14
#endif
constexpr size_t kHugePage = size_t(2) << 20;
}  // namespace

void* AllocMadePages(size_t bytes) {
  const size_t rounded = bytes == 0 ? kHugePage : (bytes + kHugePage - 1) / kHugePage * kHugePage;
  void* at = std::aligned_alloc(kHugePage, rounded);
  MakePages(at, rounded);
  return at;
}

void MakePages(void* at, size_t bytes) {
  if (!at || bytes == 0) return;
  static const uintptr_t page = uintptr_t(sysconf(_SC_PAGESIZE));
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
