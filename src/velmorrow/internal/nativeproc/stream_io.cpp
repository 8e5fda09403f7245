/*
 * Runs the reader and input-copy loops, each blocking in poll on its source and a stop descriptor.
 * readStream publishes every chunk as its own event until end of input, a read error, stop, or a
 * finish signal with nothing left to read. copyInput forwards input chunks to the terminal,
 * finishing partial writes.
 */
#include "velmorrow/internal/nativeproc/stream_io.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <string_view>

#include "base/system/os_error.h"

namespace velmorrow::internal::nativeproc {
namespace {

enum class Ready { Source, Stop, Finished };

// Blocks until `fd` is ready for `events`, `stop` is readable, or `finish` (-1:
// none) is readable while `fd` is not ready; stop wins, then fd.
Ready waitReady(int fd, short events, int stop, int finish = -1) {
  // poll ignores a descriptor of -1, so without a finish descriptor only the first two entries can
  // fire.
  pollfd fds[3] = {{fd, events, 0}, {stop, POLLIN, 0}, {finish, POLLIN, 0}};
  for (;;) {
    // Any poll failure other than an interrupted call ends the loop as a stop does.
    if (poll(fds, 3, -1) < 0) {
      if (errno == EINTR) continue;
      return Ready::Stop;
    }
    if (fds[1].revents != 0) return Ready::Stop;
    if (fds[0].revents != 0) return Ready::Source;
    // Reached only while the source has nothing ready, so bytes still buffered are read before
    // finishing.
    if (fds[2].revents != 0) return Ready::Finished;
  }
}

bool wouldBlock(int err) { return err == EINTR || err == EAGAIN || err == EWOULDBLOCK; }

}  // namespace

void readStream(const char* stream, int source, int stop, int finish,
                const std::function<void(OutputEvent)>& publish) {
  std::string buffer(kReadBufferSize, '\0');
  while (waitReady(source, POLLIN, stop, finish) == Ready::Source) {
    ssize_t n = read(source, buffer.data(), buffer.size());
    if (n > 0) {
      publish({stream, buffer.substr(0, static_cast<size_t>(n)), nullptr});
      continue;
    }
    // Zero bytes is end of input, and no event is published for it.
    if (n == 0) return;
    int err = errno;
    if (wouldBlock(err)) continue;
    if (err == EIO && std::string_view(stream) == "pty") return;
    publish({stream, {}, base::ErrnoError(std::string("read ") + stream, err)});
    return;
  }
}

void copyInput(int input, int terminal, int stop) {
  std::string buffer(kReadBufferSize, '\0');
  while (waitReady(input, POLLIN, stop) == Ready::Source) {
    ssize_t n = read(input, buffer.data(), buffer.size());
    if (n < 0 && wouldBlock(errno)) continue;
    if (n <= 0) return;
    size_t written = 0;
    while (written < static_cast<size_t>(n)) {
      // A write may take only part of the chunk; the rest waits for room again.
      if (waitReady(terminal, POLLOUT, stop) == Ready::Stop) return;
      ssize_t w = write(terminal, buffer.data() + written, static_cast<size_t>(n) - written);
      if (w < 0 && wouldBlock(errno)) continue;
      if (w <= 0) return;
      written += static_cast<size_t>(w);
    }
  }
}

}  // namespace velmorrow::internal::nativeproc
