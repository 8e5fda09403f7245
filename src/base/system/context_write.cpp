#include "base/system/context_write.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <memory>

#include "base/system/fd.h"
#include "base/system/os_error.h"

namespace base {
namespace {

// A pipe that becomes readable once the context ends, so poll can wait on the
// context beside the descriptor. Made only when a write has to wait.
class doneWake {
 public:
  static Result<std::unique_ptr<doneWake>> For(const Context& ctx) {
    auto wake = std::unique_ptr<doneWake>(new doneWake());
    wake->pipe_ = TRY(MakePipe(O_NONBLOCK));
    int writeEnd = wake->pipe_.Write.Get();
    Signal* ran = &wake->ran_;
    wake->registration_ = AfterDone(ctx, [writeEnd, ran] {
      char byte = 1;
      (void)!write(writeEnd, &byte, 1);  // A full pipe is already readable.
      ran->Fire();
    });
    return wake;
  }
  doneWake(const doneWake&) = delete;
  doneWake& operator=(const doneWake&) = delete;
  // The callback writes to the pipe: it must have run or be stopped before the
  // pipe closes.
  ~doneWake() {
    if (!registration_.Stop()) ran_.Wait();
  }
  int fd() const { return pipe_.Read.Get(); }

 private:
  doneWake() = default;
  Pipe pipe_;
  Signal ran_;
  AfterDoneRegistration registration_;
};

}  // namespace

Error WriteAllWithContext(const Context& ctx, int fd, std::string_view bytes,
                          std::size_t* written) {
  std::size_t ignored = 0;
  std::size_t& sent = written != nullptr ? *written : ignored;
  sent = 0;
  std::unique_ptr<doneWake> wake;
  while (!bytes.empty()) {
    if (Error err = ctx.Err()) return err;
    ssize_t n = write(fd, bytes.data(), bytes.size());
    if (n > 0) {
      bytes.remove_prefix(static_cast<size_t>(n));
      sent += static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return ErrnoError("write", errno);
    if (n == 0) return New("short write");
    if (!wake) wake = TRY(doneWake::For(ctx));
    pollfd fds[2] = {{fd, POLLOUT, 0}, {wake->fd(), POLLIN, 0}};
    if (poll(fds, 2, -1) < 0 && errno != EINTR) return ErrnoError("poll", errno);
  }
  return nullptr;
}

}  // namespace base
