#include "base/system/free_memory.h"

#include <fcntl.h>
#include <malloc.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <optional>

#include "base/system/fd.h"

namespace base {
namespace {

// The process's resident memory that is neither a file's nor shared: the allocator's heap
// and mappings, thread stacks and static data. Empty when /proc/self/statm cannot be read.
std::optional<std::int64_t> anonymousResidentBytes() {
  auto fd = Open("/proc/self/statm", O_RDONLY);
  if (!fd) return std::nullopt;
  char text[128];
  const ssize_t length = ::read(fd->Get(), text, sizeof text - 1);
  if (length <= 0) return std::nullopt;
  text[length] = '\0';
  long long size = 0, resident = 0, shared = 0;
  if (std::sscanf(text, "%lld %lld %lld", &size, &resident, &shared) != 3) return std::nullopt;
  return (resident - shared) * static_cast<std::int64_t>(::sysconf(_SC_PAGESIZE));
}

struct HeapState {
  // Anonymous resident bytes the allocator does not have in use: the free memory it keeps
  // resident, plus stacks and static data, which hardly move.
  std::int64_t residentNotInUse = 0;
  std::size_t free = 0;  // Free bytes the allocator holds, resident or given back.
};

std::optional<HeapState> heapState() {
  const std::optional<std::int64_t> resident = anonymousResidentBytes();
  if (!resident) return std::nullopt;
  const struct mallinfo2 info = mallinfo2();
  const auto inUse = static_cast<std::int64_t>(info.uordblks + info.hblkhd);
  return HeapState{.residentNotInUse = *resident - inUse, .free = info.fordblks};
}

// residentNotInUse after the last release, or the lowest seen since. Right after a release
// it is mostly what is not the allocator's, so what it grows by since is free memory the
// allocator made resident again. Zero before the first release, so that the first burst
// counts too.
std::atomic<std::int64_t> notInUseAfterRelease{0};

}  // namespace

bool ReleaseFreeMemory(std::size_t atLeast) {
  const std::optional<HeapState> now = heapState();
  if (!now) return false;
  std::int64_t mark = notInUseAfterRelease.load();
  if (now->residentNotInUse < mark) {
    while (now->residentNotInUse < mark &&
           !notInUseAfterRelease.compare_exchange_weak(mark, now->residentNotInUse)) {
    }
    return false;
  }
  const auto reserve = static_cast<std::int64_t>(atLeast);
  if (now->residentNotInUse - mark < reserve || now->free < atLeast) return false;
  // Another thread that moved the mark meanwhile is releasing the same memory.
  if (!notInUseAfterRelease.compare_exchange_strong(mark, now->residentNotInUse)) return false;
  const bool released = malloc_trim(0) == 1;
  if (const std::optional<HeapState> after = heapState())
    notInUseAfterRelease.store(after->residentNotInUse);
  return released;
}

void ShareFreedMemory(int arenas, std::size_t mappedFrom) {
  // Setting the size also fixes the trim threshold at its default, so an arena gives back
  // the free memory at its top as it frees it.
  (void)mallopt(M_MMAP_THRESHOLD, static_cast<int>(mappedFrom));
  (void)mallopt(M_ARENA_MAX, arenas);
}

}  // namespace base
