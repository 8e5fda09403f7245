#include "mcpserve/files/local_file.h"

#include <fcntl.h>
#include <sys/stat.h>

#include "base/sprintf.h"

namespace mcpserve {

LocalFileLookup lookUpLocalFile(const std::string& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return {};
  if (!S_ISREG(info.st_mode)) return {LocalFileKind::NotRegular, 0};
  return {LocalFileKind::Regular, static_cast<std::int64_t>(info.st_size)};
}

base::Result<base::UniqueFd> openLocalFile(const std::string& path) {
  // Non-blocking: opening a FIFO swapped in after the lookup would otherwise wait for a
  // writer. Reads of a regular file ignore the flag.
  base::UniqueFd fd = TRY(base::Open(path, O_RDONLY | O_NONBLOCK));
  struct stat info {};
  if (::fstat(fd.Get(), &info) != 0 || !S_ISREG(info.st_mode))
    return base::Fail(base::Errorf("%s is not a regular file", path));
  return fd;
}

base::Result<std::string> readLocalFile(const std::string& path, std::size_t limit) {
  base::UniqueFd fd = TRY(openLocalFile(path));
  return base::ReadAll(fd.Get(), limit, path);
}

}  // namespace mcpserve
