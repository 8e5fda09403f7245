/*
 * Splits bytes from the descriptor into lines, keeping any partial line in pending_ between calls
 * so that a later Next continues where the last one stopped.
 */
#include "support/line_reader.h"

#include <poll.h>
#include <unistd.h>

namespace testsupport {

std::optional<std::string> LineReader::Next(std::chrono::milliseconds wait) {
  auto deadline = std::chrono::steady_clock::now() + wait;
  for (;;) {
    if (auto pos = pending_.find('\n'); pos != std::string::npos) {
      std::string line = pending_.substr(0, pos);
      pending_.erase(0, pos + 1);
      return line;
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    pollfd pfd{fd_, POLLIN, 0};
    // A timeout or a failed poll loops back, and the recomputed time left ends the call once the
    // deadline has passed.
    if (::poll(&pfd, 1, static_cast<int>(left.count())) <= 0) continue;
    char buffer[65536];
    ssize_t n = ::read(fd_, buffer, sizeof buffer);
    if (n <= 0) return std::nullopt;
    pending_.append(buffer, static_cast<std::size_t>(n));
  }
}

}  // namespace testsupport
