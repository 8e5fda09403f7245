#include "base/processes/signals.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <mutex>

#include "base/sprintf.h"
#include "base/system/os_error.h"

namespace base {

const Error ErrSignalsInstalled = Sentinel("signal handling is already installed");

namespace {

// The self-pipe lives for the whole process: a handler running on another thread
// while an installation is released must never write to a descriptor number that
// has since been closed and reused.
std::atomic<int> gSignalWriteFd{-1};
int gSignalReadFd = -1;
std::atomic<bool> gInstalled{false};

void onSignal(int sig) {
  int saved = errno;
  auto byte = static_cast<unsigned char>(sig);
  int fd = gSignalWriteFd.load(std::memory_order_relaxed);
  // Non-blocking: with the pipe full, the signal is already pending there anyway.
  if (fd >= 0) (void)::write(fd, &byte, 1);
  errno = saved;
}

Error makeSelfPipe() {
  static std::once_flag once;
  static Error failure;
  std::call_once(once, [] {
    auto pipe = MakePipe(O_NONBLOCK);
    if (!pipe) {
      failure = pipe.error();
      return;
    }
    gSignalReadFd = pipe->Read.Release();
    gSignalWriteFd.store(pipe->Write.Release());
  });
  return failure;
}

// Bytes left from signals that arrived after an earlier release.
void drainSelfPipe() {
  unsigned char buffer[64];
  while (::read(gSignalReadFd, buffer, sizeof buffer) > 0) {
  }
}

Error catchSignal(int sig, struct sigaction* previous) {
  struct sigaction action = {};
  action.sa_handler = onSignal;
  action.sa_flags = SA_RESTART;
  sigemptyset(&action.sa_mask);
  if (::sigaction(sig, &action, previous) != 0) return ErrnoError("sigaction", errno);
  return nullptr;
}

}  // namespace

void IgnoreSIGPIPE() {
  struct sigaction action = {};
  action.sa_handler = SIG_IGN;
  sigemptyset(&action.sa_mask);
  (void)::sigaction(SIGPIPE, &action, nullptr);  // Fails only for an invalid signal.
}

NotifyContext::NotifyContext(Context ctx, ScopedCancel cancel, UniqueFd stop)
    : ctx_(std::move(ctx)), cancel_(std::move(cancel)), stop_(std::move(stop)) {}

Result<std::unique_ptr<NotifyContext>> NotifyContext::Install(const Context& parent) {
  if (gInstalled.exchange(true)) return Fail(ErrSignalsInstalled);
  auto fail = [](Error err) {
    gInstalled.store(false);
    return Fail(std::move(err));
  };
  if (Error err = makeSelfPipe()) return fail(err);
  int stop = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (stop < 0) return fail(ErrnoError("eventfd", errno));
  drainSelfPipe();

  auto [ctx, cancel] = Scoped(WithCancelCause(parent));
  // On a failure below, the installation is dropped half made: its cancellation ends
  // the context, and released_ keeps Release from undoing what was never done.
  std::unique_ptr<NotifyContext> notify(new NotifyContext(ctx, std::move(cancel), UniqueFd(stop)));
  if (Error err = catchSignal(SIGINT, &notify->previousInt_)) {
    notify->released_ = true;
    return fail(err);
  }
  if (Error err = catchSignal(SIGTERM, &notify->previousTerm_)) {
    ::sigaction(SIGINT, &notify->previousInt_, nullptr);
    notify->released_ = true;
    return fail(err);
  }
  notify->thread_ = std::thread([raw = notify.get()] { raw->watch(); });
  return notify;
}

void NotifyContext::watch() {
  pollfd fds[2] = {{gSignalReadFd, POLLIN, 0}, {stop_.Get(), POLLIN, 0}};
  for (;;) {
    if (::poll(fds, 2, -1) < 0 && errno != EINTR) return;
    if (fds[1].revents != 0) return;
    if (fds[0].revents == 0) continue;
    unsigned char buffer[64];
    ssize_t n = ::read(gSignalReadFd, buffer, sizeof buffer);
    for (ssize_t i = 0; i < n; ++i) {
      int expected = 0;
      if (!received_.compare_exchange_strong(expected, buffer[i])) continue;
      cancel_.Cancel(Errorf("received SIG%s", sigabbrev_np(buffer[i])));
    }
  }
}

void NotifyContext::Release() {
  if (released_) return;
  released_ = true;
  // Dispositions first, so no new byte is meant for this installation's thread.
  ::sigaction(SIGINT, &previousInt_, nullptr);
  ::sigaction(SIGTERM, &previousTerm_, nullptr);
  std::uint64_t one = 1;
  if (::write(stop_.Get(), &one, sizeof one) < 0) {
    // An eventfd counter this far from overflow cannot refuse one increment.
  }
  if (thread_.joinable()) thread_.join();
  cancel_.Cancel();
  gInstalled.store(false);
}

}  // namespace base
