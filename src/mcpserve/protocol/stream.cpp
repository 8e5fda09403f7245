// Descriptor streams.
#include "mcpserve/protocol/stream.h"

#include <unistd.h>

#include <cerrno>

#include "base/system/fd.h"
#include "base/system/log.h"
#include "base/system/os_error.h"

namespace mcpserve {

base::Result<std::size_t> FdInput::Read(char* buffer, std::size_t size) {
  for (;;) {
    ssize_t n = ::read(fd_, buffer, size);
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) return base::Fail(base::ErrnoError("read", errno));
  }
}

base::Error FdOutput::Write(std::string_view bytes) { return base::WriteAll(fd_, bytes); }

base::Error LogOutput::Write(std::string_view bytes) {
  base::LogPlain("%s", bytes);
  return nullptr;
}

}  // namespace mcpserve
