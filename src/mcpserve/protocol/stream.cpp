// Descriptor streams.
#include "mcpserve/protocol/stream.h"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>

#include "base/system/fd.h"
#include "base/system/log.h"
#include "base/system/os_error.h"

namespace mcpserve {

base::Result<std::size_t> FdInput::Read(char* buffer, std::size_t size) {
  for (;;) {
    // A return of 0 passes through as end of input.
    ssize_t n = ::read(fd_, buffer, size);
    if (n >= 0) return static_cast<std::size_t>(n);
    // EINTR retries the read; any other errno becomes a "read" failure.
    if (errno != EINTR) return base::Fail(base::ErrnoError("read", errno));
  }
}

bool FdInput::WaitReadable(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    pollfd input{.fd = fd_, .events = POLLIN, .revents = 0};
    // The remaining time is worked out again after each interrupted poll, so retries never stretch
    // the wait. ceil keeps a 0.4 ms remainder from becoming 0, and a past deadline is clamped to a
    // single poll of 0.
    auto left =
        std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    int ready = ::poll(&input, 1, static_cast<int>(std::max<std::int64_t>(left.count(), 0)));
    if (ready > 0) return true;
    if (ready == 0) return false;
    // Any other failure is the descriptor's, which the read meets and reports.
    if (errno != EINTR) return true;
  }
}

base::Error FdOutput::Write(std::string_view bytes) { return base::WriteAll(fd_, bytes); }

base::Error LogOutput::Write(std::string_view bytes) {
  base::LogPlain("%s", bytes);
  return nullptr;
}

}  // namespace mcpserve
