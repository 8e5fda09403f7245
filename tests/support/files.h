// Small file-system helpers for tests that check what a write left on disk.
#pragma once

#include <signal.h>
#include <sys/resource.h>
#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace testsupport {

// The file's bytes; nullopt when it cannot be read.
std::optional<std::string> ReadFileText(const std::filesystem::path& path);

// The bytes of a file under /proc, or nullopt once its process is gone: a process that
// exits while it is read fails the read (ESRCH), which a stream would throw as an error.
std::optional<std::string> ReadProcFile(const std::string& path);

// The bytes (up to 4 KiB) of `relative` below `root`, reached one folder at a time, for
// paths longer than the system takes whole; nullopt when it cannot be read.
std::optional<std::string> ReadFileBeneath(const std::filesystem::path& root,
                                           const std::string& relative);

// Writes text to path (created or truncated, mode 0600); aborts the test run on failure.
void WriteFileText(const std::filesystem::path& path, const std::string& text);

// Writes a script to path (created or truncated, mode 0700), for a stand-in program on
// PATH; aborts the test run on failure.
void WriteScript(const std::filesystem::path& path, const std::string& text);

// The names in a folder, sorted, without "." and "..".
std::vector<std::string> DirEntries(const std::filesystem::path& dir);

// The permission bits (07777) of path itself, not of a link's target.
mode_t ModeOf(const std::filesystem::path& path);

// Sets the process's creation mask for the owner's lifetime and restores the old
// one after. The mask is process-wide: not for tests that run threads creating files.
class ScopedUmask {
 public:
  explicit ScopedUmask(mode_t mask);
  ScopedUmask(const ScopedUmask&) = delete;
  ScopedUmask& operator=(const ScopedUmask&) = delete;
  ~ScopedUmask();

 private:
  mode_t previous_;
};

// Caps the size of every file this process writes (RLIMIT_FSIZE) for the owner's
// lifetime, so that a write past the cap fails with EFBIG as a write to a full disk
// fails; SIGXFSZ, whose default would end the process, is ignored meanwhile. Both are
// process-wide: every thread's file writes meet the cap, pipes and sockets do not.
class ScopedFileSizeLimit {
 public:
  explicit ScopedFileSizeLimit(rlim_t bytes);
  ScopedFileSizeLimit(const ScopedFileSizeLimit&) = delete;
  ScopedFileSizeLimit& operator=(const ScopedFileSizeLimit&) = delete;
  ~ScopedFileSizeLimit();

 private:
  rlimit previous_{};
  struct sigaction previousAction_ {};
};

}  // namespace testsupport
