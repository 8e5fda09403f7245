#include "base/system/free_memory.h"

#include <malloc.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

// The sanitizers put an allocator of their own in malloc's place; the bursts here go to the
// C library's allocator, the one the release works on, through its own entry points.
extern "C" void* __libc_malloc(std::size_t size);
extern "C" void __libc_free(void* block);

namespace {

constexpr std::size_t kReserve = 8 << 20;
constexpr std::size_t kBlockBytes = 64 << 10;  // Below the size the allocator maps on its own.
constexpr std::size_t kBurstBlocks = 512;      // 32 MiB.
constexpr std::int64_t kBurstBytes = kBlockBytes * kBurstBlocks;

// The process's anonymous resident bytes, as the kernel counts them; -1 when unreadable.
std::int64_t residentAnonymous() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);)
    if (line.rfind("RssAnon:", 0) == 0) return std::stoll(line.substr(8)) * 1024;
  return -1;
}

enum class Step { Allocate, Free, Release };

// A burst of work: blocks allocated and written, then freed.
class HeapBursts {
 public:
  HeapBursts() = default;
  HeapBursts(const HeapBursts&) = delete;
  HeapBursts& operator=(const HeapBursts&) = delete;
  ~HeapBursts() {
    freeBlocks();
    __libc_free(blockAbove_);
  }

  void allocateBlocks() {
    for (void*& block : blocks_) {
      block = __libc_malloc(kBlockBytes);
      std::memset(block, 1, kBlockBytes);
    }
    // Kept to the end, so that what the bursts free lies below memory in use, as in a
    // process that goes on after a burst, and never at the top of the heap, which the
    // allocator gives back by itself.
    if (blockAbove_ == nullptr) blockAbove_ = __libc_malloc(kBlockBytes);
  }
  void freeBlocks() {
    for (void*& block : blocks_) {
      __libc_free(block);
      block = nullptr;
    }
  }

 private:
  std::array<void*, kBurstBlocks> blocks_{};
  void* blockAbove_ = nullptr;
};

struct ReleaseCase {
  const char* name;
  std::vector<Step> before;  // Then the release under test, with the burst freed.
};

const ReleaseCase kReleaseCases[] = {
    {"FirstBurst", {Step::Allocate, Step::Free}},
    // The burst reuses, and makes resident again, what the release after the first gave
    // back, while the allocator's free total stays where it was.
    {"SecondBurst", {Step::Allocate, Step::Free, Step::Release, Step::Allocate, Step::Free}},
    {"FourthBurst",
     {Step::Allocate, Step::Free, Step::Release, Step::Allocate, Step::Free, Step::Release,
      Step::Allocate, Step::Free, Step::Release, Step::Allocate, Step::Free}},
    // What was in use at one release and freed before the next counts at the next.
    {"BurstInUseAtTheLastRelease", {Step::Allocate, Step::Release, Step::Free}},
};

void PrintTo(const ReleaseCase& row, std::ostream* out) { *out << row.name; }

class ReleaseFreeMemoryTest : public testing::TestWithParam<ReleaseCase> {};

TEST_P(ReleaseFreeMemoryTest, GivesBackWhatTheBurstLeftResident) {
  const std::int64_t before = residentAnonymous();
  ASSERT_GE(before, 0);
  HeapBursts bursts;
  for (Step step : GetParam().before) {
    if (step == Step::Allocate) bursts.allocateBlocks();
    if (step == Step::Free) bursts.freeBlocks();
    if (step == Step::Release) (void)base::ReleaseFreeMemory(kReserve);
  }
  // The burst's memory is free, kept by the allocator and resident.
  ASSERT_GE(mallinfo2().fordblks, static_cast<std::size_t>(kBurstBytes));
  ASSERT_GE(residentAnonymous() - before, kBurstBytes - static_cast<std::int64_t>(kReserve));

  EXPECT_TRUE(base::ReleaseFreeMemory(kReserve));
  EXPECT_LE(residentAnonymous() - before, static_cast<std::int64_t>(kReserve));
  // The allocator still holds the memory as free, for the next burst.
  EXPECT_GE(mallinfo2().fordblks, static_cast<std::size_t>(kBurstBytes));
  // Nothing grew since: the release is left out.
  EXPECT_FALSE(base::ReleaseFreeMemory(kReserve));
}

INSTANTIATE_TEST_SUITE_P(Table, ReleaseFreeMemoryTest, testing::ValuesIn(kReleaseCases),
                         [](const auto& row) { return std::string(row.param.name); });

}  // namespace
