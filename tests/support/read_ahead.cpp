#include "support/read_ahead.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>

#include "base/system/fd.h"

namespace testsupport {
namespace {

// What one read of an agent's output takes at most.
constexpr std::size_t kReadBytes = 32 << 10;

}  // namespace

std::size_t ReadAheadAtMost(int agentPid, std::size_t queuedReads, std::size_t lineBytes) {
  const std::string output = "/proc/" + std::to_string(agentPid) + "/fd/1";
  base::UniqueFd pipe(::open(output.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  const int capacity = pipe ? ::fcntl(pipe.Get(), F_GETPIPE_SZ) : -1;
  if (capacity <= 0) return 0;
  return static_cast<std::size_t>(capacity) + (queuedReads + 2) * kReadBytes + lineBytes;
}

std::optional<std::string> AwaitNotice(const std::filesystem::path& fifo) {
  // Opened without waiting for the writer: a FIFO no writer has opened yet shows
  // neither data nor a hang-up, so the poll waits for the notice itself.
  base::UniqueFd reader(::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  if (!reader) return std::nullopt;
  const auto giveUp = std::chrono::steady_clock::now() + std::chrono::minutes(2);
  std::string text;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        giveUp - std::chrono::steady_clock::now());
    pollfd ready{reader.Get(), POLLIN, 0};
    const int polled = ::poll(&ready, 1, static_cast<int>(std::max<long>(left.count(), 0)));
    if (polled == 0) return std::nullopt;
    if (polled < 0) {
      if (errno == EINTR) continue;
      return std::nullopt;
    }
    char buffer[256];
    const ssize_t n = ::read(reader.Get(), buffer, sizeof buffer);
    if (n == 0) return text;  // The writer closed it.
    if (n > 0) text.append(buffer, static_cast<std::size_t>(n));
    if (n < 0 && errno != EAGAIN && errno != EINTR) return std::nullopt;
  }
}

}  // namespace testsupport
