// lean_frame_reader: the floor for reading line-delimited JSON-RPC frames on this machine.
// It reads standard input into one fixed buffer, finds each line feed, and answers each line
// that begins as a request with an id does (`{"jsonrpc": "2.0", "id"`, as the benchmarks
// write them) with one short result line; every other line it only reads. No frame is kept,
// copied or parsed, so a server given the same bytes can at best match it.
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string_view>

namespace {

constexpr std::string_view kRequestStart = R"({"jsonrpc": "2.0", "id")";
constexpr std::string_view kAnswer = "{\"jsonrpc\":\"2.0\",\"id\":0,\"result\":{}}\n";

// As large as `cat` reads: more than a pipe holds, so every read takes all that is there.
char buffer[1 << 17];

bool writeAll(std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(STDOUT_FILENO, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

}  // namespace

int main() {
  std::size_t column = 0;  // Bytes of the current line read so far, up to kRequestStart's.
  bool request = true;     // Whether the current line began as kRequestStart so far.
  for (;;) {
    ssize_t n = ::read(STDIN_FILENO, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return 1;
    if (n == 0) return 0;
    const char* at = buffer;
    const char* end = buffer + n;
    while (at < end) {
      const char* feed = static_cast<const char*>(std::memchr(at, '\n', end - at));
      const char* lineEnd = feed != nullptr ? feed : end;
      if (column < kRequestStart.size()) {
        std::size_t compared =
            std::min(kRequestStart.size() - column, static_cast<std::size_t>(lineEnd - at));
        request = request && std::memcmp(at, kRequestStart.data() + column, compared) == 0;
        column += compared;
      }
      if (feed == nullptr) break;
      if (request && column == kRequestStart.size() && !writeAll(kAnswer)) return 1;
      column = 0;
      request = true;
      at = feed + 1;
    }
  }
}
