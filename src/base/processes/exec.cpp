#include "base/processes/exec.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <memory>

#include "base/processes/exec_children_internal.h"
#include "base/processes/signals.h"
#include "base/sprintf.h"
#include "base/system/fd.h"
#include "base/system/os_error.h"

namespace base::exec {
namespace {

using SteadyClock = std::chrono::steady_clock;

// Without a pidfd (kernels before 5.3) the exit is noticed by polling this often.
constexpr int kExitPollMillis = 20;

// Keeps up to a limit of what it is given and counts the rest.
struct boundedText {
  std::string* text;
  std::size_t limit;
  std::size_t* cut;
  void append(const char* data, std::size_t size) {
    std::size_t room = text->size() < limit ? limit - text->size() : 0;
    std::size_t kept = std::min(room, size);
    text->append(data, kept);
    *cut += size - kept;
  }
};

// One run of a command: its pipes, its child and the loop that serves them.
class runner {
 public:
  runner(const Context& ctx, const Command& command) : ctx_(ctx), command_(command) {}
  Result<Output> run();

 private:
  Error start();
  void loop();
  void readFrom(UniqueFd& fd, boundedText sink);
  void writeStdin();
  void noticeExit();
  int pollTimeout() const;

  const Context& ctx_;
  const Command& command_;
  Output output_;
  UniqueFd stdinWrite_, stdoutRead_, stderrRead_, pidfd_;
  std::shared_ptr<UniqueFd> wake_;  // Shared with the AfterDone callback.
  std::size_t stdinWritten_ = 0;
  pid_t pid_ = -1;
  bool exited_ = false;  // The child has exited; it stays a zombie until reaped.
  bool killed_ = false;  // We sent SIGKILL to the group because ctx ended.
  SteadyClock::time_point drainUntil_;
  Error failure_;
};

Error runner::start() {
  SpawnRequest request;
  request.Argv = command_.Argv;
  request.Env = command_.Env;
  request.Dir = command_.Dir;
  Pipe out = TRY(MakePipe(O_NONBLOCK));
  request.Stdout = out.Write.Get();
  request.Stderr = out.Write.Get();
  Pipe err;
  if (!command_.CombineOutput) {
    err = TRY(MakePipe(O_NONBLOCK));
    request.Stderr = err.Write.Get();
  }
  Pipe in;
  if (!command_.Stdin.empty()) {
    in = TRY(MakePipe());
    TRY(SetNonBlocking(in.Write.Get()));
    request.Stdin = in.Read.Get();
  }
  // The child's ends are blocking; only ours are not.
  TRY(SetNonBlocking(out.Write.Get(), false));
  if (err.Write) TRY(SetNonBlocking(err.Write.Get(), false));
  internal::BeginChildSpawn();
  Result<pid_t> pid = Spawn(request);
  internal::EndChildSpawn(pid ? *pid : 0);
  pid_ = TRY(std::move(pid));
  stdoutRead_ = std::move(out.Read);
  stderrRead_ = std::move(err.Read);
  stdinWrite_ = std::move(in.Write);
  // Through syscall(2): glibc's <sys/pidfd.h> lacks C linkage for C++. A pidfd is
  // always close-on-exec.
  int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid_, 0));
  if (pidfd >= 0) pidfd_.Reset(pidfd);
  return nullptr;
}

Result<Output> runner::run() {
  IgnoreSIGPIPE();  // A child that never reads its input must not kill us.
  std::string name = command_.Argv.empty() ? std::string() : command_.Argv.front();
  if (Error err = ctx_.Err()) return Fail(Errorf("run %q: %w", name, err));
  int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake < 0) return Fail(ErrnoError("eventfd", errno));
  wake_ = std::make_shared<UniqueFd>(wake);
  if (Error err = start()) return Fail(err);

  AfterDoneRegistration registration = AfterDone(ctx_, [wake = wake_] {
    std::uint64_t one = 1;
    (void)::write(wake->Get(), &one, sizeof one);  // Cannot fail short of overflow.
  });
  loop();
  registration.Stop();

  int status = 0;
  while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
  internal::ChildReaped(pid_);
  if (failure_) return Fail(Errorf("run %q: %w", name, failure_));
  if (killed_) return Fail(Errorf("run %q: %w", name, ctx_.Err()));
  if (WIFSIGNALED(status)) {
    output_.ExitCode = -1;
    output_.Signal = WTERMSIG(status);
  } else {
    output_.ExitCode = WEXITSTATUS(status);
  }
  return std::move(output_);
}

void runner::loop() {
  bool woken = false;
  for (;;) {
    if (exited_ && !stdoutRead_ && !stderrRead_) return;
    if (exited_ && SteadyClock::now() >= drainUntil_) {
      // Descendants still hold the pipes. The leader is not reaped yet, so its group
      // id is still ours: end them rather than leave them running unwatched.
      ::kill(-pid_, SIGKILL);
      return;
    }
    pollfd fds[5] = {
        {woken ? -1 : wake_->Get(), POLLIN, 0}, {exited_ ? -1 : pidfd_.Get(), POLLIN, 0},
        {stdoutRead_.Get(), POLLIN, 0},         {stderrRead_.Get(), POLLIN, 0},
        {stdinWrite_.Get(), POLLOUT, 0},
    };
    if (::poll(fds, 5, pollTimeout()) < 0 && errno != EINTR) {
      // Only ENOMEM gets here; the reap that follows must not wait for a child
      // that nobody watches any more.
      failure_ = ErrnoError("poll", errno);
      if (!exited_) ::kill(-pid_, SIGKILL);
      return;
    }
    if (fds[0].revents != 0) {
      woken = true;
      // The leader is not reaped yet, so its group id cannot have been reused.
      ::kill(-pid_, SIGKILL);
      killed_ = !exited_;
      stdinWrite_.Reset();
    }
    if (fds[2].revents != 0)
      readFrom(stdoutRead_, {&output_.Stdout, command_.OutputLimit, &output_.Cut});
    if (fds[3].revents != 0)
      readFrom(stderrRead_, {&output_.Stderr, command_.OutputLimit, &output_.Cut});
    if (fds[4].revents != 0) writeStdin();
    if (!exited_ && (fds[1].revents != 0 || !pidfd_)) noticeExit();
  }
}

int runner::pollTimeout() const {
  if (exited_) {
    auto left = std::chrono::ceil<std::chrono::milliseconds>(drainUntil_ - SteadyClock::now());
    return static_cast<int>(std::max<std::int64_t>(left.count(), 0));
  }
  return pidfd_ ? -1 : kExitPollMillis;
}

// Looks at the exit without reaping: the zombie keeps the pid and group id ours
// until the end, so a late kill of the group cannot hit a stranger.
void runner::noticeExit() {
  siginfo_t info = {};
  if (::waitid(P_PID, pid_, &info, WEXITED | WNOHANG | WNOWAIT) != 0 || info.si_pid != pid_) return;
  exited_ = true;
  drainUntil_ = SteadyClock::now() + command_.WaitDelay;
  stdinWrite_.Reset();
}

void runner::readFrom(UniqueFd& fd, boundedText sink) {
  char buffer[32768];
  for (;;) {
    ssize_t n = ::read(fd.Get(), buffer, sizeof buffer);
    if (n > 0) {
      sink.append(buffer, static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) return;
    fd.Reset();  // End of output, or a read failure that would only repeat.
    return;
  }
}

void runner::writeStdin() {
  const std::string& data = command_.Stdin;
  while (stdinWritten_ < data.size()) {
    ssize_t n =
        ::write(stdinWrite_.Get(), data.data() + stdinWritten_, data.size() - stdinWritten_);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) return;
    if (n < 0) break;  // EPIPE: the child stopped reading, which is its business.
    stdinWritten_ += static_cast<std::size_t>(n);
  }
  stdinWrite_.Reset();
}

}  // namespace

Result<Output> Run(const Context& ctx, const Command& command) {
  return runner(ctx, command).run();
}

Error ExitError(const Output& output) {
  if (output.Signal != 0) {
    std::string text = strsignal(output.Signal);
    if (!text.empty())
      text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
    return New("signal: " + text);
  }
  if (output.ExitCode == 0) return nullptr;
  return Errorf("exit status %d", output.ExitCode);
}

}  // namespace base::exec
