#include "base/system/free_memory.h"

#include <malloc.h>

#include <atomic>

namespace base {
namespace {

// The allocator's free bytes after the last release, or the fewest seen since: memory
// already given back stays counted as free, so only what a later burst adds counts.
std::atomic<std::size_t> freeAfterRelease{0};

}  // namespace

bool ReleaseFreeMemory(std::size_t atLeast) {
  const std::size_t free = mallinfo2().fordblks;
  std::size_t mark = freeAfterRelease.load();
  if (free < mark + atLeast) {
    while (free < mark && !freeAfterRelease.compare_exchange_weak(mark, free)) {
    }
    return false;
  }
  freeAfterRelease.store(free);
  return malloc_trim(0) == 1;
}

void ShareFreedMemory(int arenas, std::size_t mappedFrom) {
  // Setting the size also fixes the trim threshold at its default, so an arena gives back
  // the free memory at its top as it frees it.
  (void)mallopt(M_MMAP_THRESHOLD, static_cast<int>(mappedFrom));
  (void)mallopt(M_ARENA_MAX, arenas);
}

}  // namespace base
