// The least a durable replacement of a file costs: write, fsync, rename and folder fsync,
// the steps of a journal save without its bookkeeping. The baseline the journal's
// benchmarks compare with.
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

}  // namespace benchbare
