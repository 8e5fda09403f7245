/*
 * Keeps one listening witness per thread, which the scoped guard installs and restores in stack
 * order. Folders are told apart by device, inode, permission bits and birth time. These are read
 * without following links, through statx on Linux and fstatat elsewhere.
 */
#include "mcpserve/files/change_witness.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>

#include "base/system/os_error.h"

namespace mcpserve {
namespace {

// One per thread: a synchronisation's writes all run on the thread that called it, and a
// writer on another thread (a concurrent tool call) is none of its changes.
thread_local ChangeWitness* listening = nullptr;

constexpr std::int64_t kNanosecondsPerSecond = 1'000'000'000;

}  // namespace

bool isMadeFolder(const MadeFolder& made, const MadeFolder& found) {
  if (made.Device != found.Device || made.Inode != found.Inode || made.Mode != found.Mode)
    return false;
  // A zero birth time means the file system kept none, so it cannot disprove the match; where both
  // are known, a differing birth time reveals a later folder that reuses the inode.
  return made.BirthNanoseconds == 0 || found.BirthNanoseconds == 0 ||
         made.BirthNanoseconds == found.BirthNanoseconds;
}

base::Result<std::optional<MadeFolder>> lookAtFolder(int folder, const std::string& name,
                                                     const std::string& path) {
#if defined(__linux__)
  struct statx info {};
  if (::statx(folder, name.c_str(), AT_SYMLINK_NOFOLLOW,
              STATX_TYPE | STATX_MODE | STATX_INO | STATX_BTIME, &info) != 0) {
    // A missing entry, or a path component that is not a folder, means there is no folder there
    // rather than a failure.
    if (errno == ENOENT || errno == ENOTDIR) return std::optional<MadeFolder>();
    return base::Fail(base::PathError("statx", path, errno));
  }
  if (!S_ISDIR(info.stx_mode)) return std::optional<MadeFolder>();
  // Major goes in the high 32 bits and minor in the low ones, so device 8:1 becomes 0x800000001.
  MadeFolder found{.Device = (std::uint64_t{info.stx_dev_major} << 32) | info.stx_dev_minor,
                   .Inode = info.stx_ino,
                   .Mode = static_cast<mode_t>(info.stx_mode & 07777)};
  // statx fills in a birth time only where the file system keeps one; otherwise BirthNanoseconds
  // stays 0.
  if ((info.stx_mask & STATX_BTIME) != 0)
    found.BirthNanoseconds =
        std::int64_t{info.stx_btime.tv_sec} * kNanosecondsPerSecond + info.stx_btime.tv_nsec;
#else
  struct stat info {};
  if (::fstatat(folder, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT || errno == ENOTDIR) return std::optional<MadeFolder>();
    return base::Fail(base::PathError("statx", path, errno));
  }
  if (!S_ISDIR(info.st_mode)) return std::optional<MadeFolder>();
  MadeFolder found{.Device = static_cast<std::uint64_t>(info.st_dev),
                   .Inode = static_cast<std::uint64_t>(info.st_ino),
                   .Mode = static_cast<mode_t>(info.st_mode & 07777)};
#if defined(__APPLE__)
  found.BirthNanoseconds = std::int64_t{info.st_birthtimespec.tv_sec} * kNanosecondsPerSecond +
                           info.st_birthtimespec.tv_nsec;
#endif
#endif
  return std::optional<MadeFolder>(found);
}

// Saving the previous witness lets nested guards hand it back as they end, innermost first.
ScopedChangeWitness::ScopedChangeWitness(ChangeWitness& witness) : previous_(listening) {
  listening = &witness;
}

ScopedChangeWitness::~ScopedChangeWitness() { listening = previous_; }

ChangeWitness* currentChangeWitness() { return listening; }

}  // namespace mcpserve
