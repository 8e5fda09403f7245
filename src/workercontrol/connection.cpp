/*
 * Serves one control request per connection, on a socket with a single deadline for the whole
 * exchange. readLine reads until the first newline within kMaxRequestLine bytes, and writeLine
 * sends the reply with a newline added; both wait through waitReady. waitReady polls the socket
 * and, only while reading, a second descriptor whose readiness means the server is closing. Read
 * failures come back as errors, while write failures drop the rest of the reply silently.
 */
#include "workercontrol/connection.h"

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>

#include "base/system/os_error.h"

namespace workercontrol {
namespace {

const base::Error errDeadline = base::Sentinel("control connection deadline passed");
const base::Error errEndedEarly = base::Sentinel("control connection ended before a newline");
const base::Error errLineTooLong = base::Sentinel("control request line is too long");

// Whole milliseconds left until the deadline, rounded up so a wait never ends early.
int millisecondsUntil(std::chrono::steady_clock::time_point deadline) {
  auto left = deadline - std::chrono::steady_clock::now();
  if (left <= std::chrono::steady_clock::duration::zero()) return 0;
  // Example: 1.2 ms left waits 2 ms; each wait is capped at 60 s, and the loop checks the deadline
  // again after it.
  auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
  return static_cast<int>(std::min<long long>(ms, 60'000));
}

}  // namespace

const base::Error errServerClosing = base::Sentinel("control connection closed by the server");

connection::connection(base::UniqueFd socket, std::chrono::steady_clock::time_point deadline,
                       int closingFd)
    : socket_(std::move(socket)), deadline_(deadline), closingFd_(closingFd) {}

base::Error connection::waitReady(short events) {
  bool reading = (events & POLLIN) != 0;
  while (true) {
    if (std::chrono::steady_clock::now() >= deadline_) return errDeadline;
    pollfd fds[2] = {{socket_.Get(), events, 0}, {closingFd_, POLLIN, 0}};
    int ready = ::poll(fds, reading ? 2 : 1, millisecondsUntil(deadline_));
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) return base::ErrnoError("poll", errno);
    // Closing is checked before the socket, so a shutdown wins even when request bytes arrived;
    // while writing it is not polled, so a reply can still go out.
    if (reading && fds[1].revents != 0) return errServerClosing;
    // Any event on the socket, error or hangup included, counts as ready, so the recv or send that
    // follows reports it.
    if (fds[0].revents != 0) return nullptr;
  }
}

base::Result<std::string> connection::readLine() {
  // One byte more than the longest line, so that an over-long line is seen as such.
  std::string buffer(kMaxRequestLine + 1, '\0');
  std::size_t filled = 0;
  while (filled < buffer.size()) {
    TRY(waitReady(POLLIN));
    ssize_t got = ::recv(socket_.Get(), buffer.data() + filled, buffer.size() - filled, 0);
    if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) continue;
    if (got < 0) return base::Fail(base::ErrnoError("read", errno));
    if (got == 0) return base::Fail(errEndedEarly);
    auto begin = buffer.begin() + static_cast<std::ptrdiff_t>(filled);
    filled += static_cast<std::size_t>(got);
    auto newline = std::find(begin, buffer.begin() + static_cast<std::ptrdiff_t>(filled), '\n');
    // No newline yet, so it keeps reading; bytes after the first newline are dropped by the resize
    // below.
    if (newline == buffer.begin() + static_cast<std::ptrdiff_t>(filled)) continue;
    std::size_t length = static_cast<std::size_t>(newline - buffer.begin()) + 1;
    // Example: with a limit of 10, a newline at index 10 gives a length of 11 and is refused.
    if (length > kMaxRequestLine) return base::Fail(errLineTooLong);
    buffer.resize(length);
    return buffer;
  }
  // Reached only when the buffer filled with no newline in it.
  return base::Fail(errLineTooLong);
}

void connection::writeLine(std::string_view response) {
  std::string line(response);
  line.push_back('\n');
  std::string_view rest = line;
  while (!rest.empty()) {
    if (waitReady(POLLOUT)) return;
    ssize_t sent = ::send(socket_.Get(), rest.data(), rest.size(), MSG_NOSIGNAL);
    if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) continue;
    // A send that returns zero or a hard error abandons the rest of the reply.
    if (sent <= 0) return;
    rest.remove_prefix(static_cast<std::size_t>(sent));
  }
}

}  // namespace workercontrol
