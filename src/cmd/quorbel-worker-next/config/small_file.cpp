/*
 * Reads a whole file through a descriptor in 16 KiB chunks, retrying reads interrupted by a signal
 * and failing as soon as the content passes kSmallFileLimit.
 */
#include "cmd/quorbel-worker-next/config/small_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "base/sprintf.h"
#include "base/system/fd.h"
#include "base/system/os_error.h"

namespace cmd {

base::Result<std::string> readSmallFile(const std::string& path) {
  base::UniqueFd fd = TRY(base::Open(path, O_RDONLY));
  std::string content;
  char buffer[16384];
  for (;;) {
    ssize_t n = ::read(fd.Get(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return base::Fail(base::PathError("read", path, errno));
    if (n == 0) return content;
    content.append(buffer, static_cast<std::size_t>(n));
    // Checked after each append, so a file of exactly 1 MiB is accepted and a larger one fails
    // after at most one extra chunk.
    if (content.size() > kSmallFileLimit) return base::Fail(base::Errorf("%s exceeds 1 MiB", path));
  }
}

}  // namespace cmd
