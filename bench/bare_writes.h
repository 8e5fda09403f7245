// The least a durable write of a journal's bytes costs, without its bookkeeping: a
// replacement of the whole file (write, fsync, rename and folder fsync) and an append to
// a file kept open (write and fsync). The baselines the journal's benchmarks compare with.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "base/system/fd.h"

namespace benchbare {

inline void Replace(const std::filesystem::path& dir, const std::string& bytes) {
  std::string path = (dir / "bare.json").string();
  std::string temp = path + ".tmp";
  int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) std::abort();
  if (base::WriteAll(fd, bytes)) std::abort();
  if (::fsync(fd) != 0 || ::close(fd) != 0 || ::rename(temp.c_str(), path.c_str()) != 0)
    std::abort();
  int folder = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (folder < 0 || ::fsync(folder) != 0 || ::close(folder) != 0) std::abort();
}

// An append-only file beside the journal, kept open as the journal keeps its tail: each
// Append writes the bytes and flushes them.
class Appender {
 public:
  explicit Appender(const std::filesystem::path& dir)
      : fd_(::open((dir / "bare.changes").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC,
                   0600)) {
    if (!fd_) std::abort();
  }
  void Append(const std::string& bytes) {
    if (base::WriteAll(fd_.Get(), bytes) || ::fsync(fd_.Get()) != 0) std::abort();
  }

 private:
  base::UniqueFd fd_;
};

}  // namespace benchbare
