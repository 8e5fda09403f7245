/*
 * Reads a descriptor in 64 KiB chunks into one string, retrying reads interrupted by a signal,
 * until end of file.
 */
#include "mcpserve/files/bounded_read.h"

#include <unistd.h>

#include <cerrno>

#include "base/system/os_error.h"

namespace mcpserve {

const base::Error ErrReadLimit = base::Sentinel("read limit exceeded");

base::Result<std::string> readBounded(int fd, std::size_t limit, const std::string& path) {
  std::string bytes;
  char buffer[64 * 1024];
  while (true) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return base::Fail(base::PathError("read", path, errno));
    if (n == 0) return bytes;
    // The check comes before the append: with a limit of 10, a 10-byte file passes, and an 11th
    // byte fails before it is copied, so the string never grows past the limit.
    if (bytes.size() + static_cast<std::size_t>(n) > limit) return base::Fail(ErrReadLimit);
    bytes.append(buffer, static_cast<std::size_t>(n));
  }
}

}  // namespace mcpserve
