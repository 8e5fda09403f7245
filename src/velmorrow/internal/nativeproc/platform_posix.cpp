#include "velmorrow/internal/nativeproc/platform_posix.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>

#include "base/processes/child_starts.h"
#include "base/processes/spawn.h"
#include "base/sprintf.h"
#include "base/system/os_error.h"
#include "velmorrow/internal/nativeproc/errors.h"

extern char** environ;

namespace velmorrow::internal::nativeproc {
namespace {

base::Error startFailure(const base::Error& cause) {
  return base::Errorf("%w: start: %v", ErrInvalidStart, cause);
}

std::vector<char*> pointers(const std::vector<std::string>& texts) {
  std::vector<char*> out;
  for (const std::string& text : texts) out.push_back(const_cast<char*>(text.c_str()));
  out.push_back(nullptr);
  return out;
}

// The steps of the child's setup, as it reports a failure; kAtGate is no failure
// but the word that the child waits at its gate.
enum childStep : int {
  kAtGate = 0,
  kSetsid = 1,
  kControllingTerminal = 2,
  kDup = 3,
  kDirectory = 5,
  kExec = 6,
};

// Everything the forked child needs, computed before the fork: between fork and
// exec only async-signal-safe calls may run, so no allocation, no lookups.
struct childPlan {
  const char* Program;
  char** Argv;
  char** Envp;
  const char* Directory;     // Null: stay where we are.
  std::array<int, 3> Stdio;  // Become 0, 1 and 2; each above 2.
  bool Terminal;             // Stdio[0] becomes the controlling terminal.
  int Gate;                  // Read end of the gate.
  int Report;                // Write end of the close-on-exec report pipe.
};

void report(int fd, int step, int code) {
  int words[2] = {step, code};
  (void)!write(fd, words, sizeof words);
}

// Closes every descriptor above 2 but the two kept.
void closeAllBut(int keep, int alsoKeep) {
  unsigned low = static_cast<unsigned>(keep < alsoKeep ? keep : alsoKeep);
  unsigned high = static_cast<unsigned>(keep < alsoKeep ? alsoKeep : keep);
  if (low > 3) close_range(3, low - 1, 0);
  if (high > low + 1) close_range(low + 1, high - 1, 0);
  close_range(high + 1, ~0U, 0);
}

[[noreturn]] void runChild(const childPlan& plan) {
  int step = kSetsid;
  auto fail = [&](int code) {
    report(plan.Report, step, code);
    _exit(127);
  };
  if (setsid() < 0) fail(errno);
  step = kControllingTerminal;
  if (plan.Terminal && ioctl(plan.Stdio[0], TIOCSCTTY, 0) < 0) fail(errno);
  step = kDup;
  for (int target = 0; target < 3; ++target) {
    if (dup2(plan.Stdio[target], target) < 0) fail(errno);
  }
  struct sigaction defaults {};
  defaults.sa_handler = SIG_DFL;
  for (int sig = 1; sig < NSIG; ++sig) sigaction(sig, &defaults, nullptr);
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
  step = kDirectory;
  if (plan.Directory != nullptr && chdir(plan.Directory) < 0) fail(errno);
  // Everything else goes before the wait, the write ends of other children's gates
  // among them: a gate held open by a sibling would keep this child waiting after
  // the worker died. Both kept descriptors close themselves on exec.
  closeAllBut(plan.Gate, plan.Report);
  report(plan.Report, kAtGate, 0);
  char go = 0;
  ssize_t n = 0;
  do {
    n = read(plan.Gate, &go, 1);
  } while (n < 0 && errno == EINTR);
  if (n != 1) _exit(127);  // Never released: run nothing.
  step = kExec;
  execve(plan.Program, plan.Argv, plan.Envp);
  fail(errno);
  _exit(127);
}

base::Error childFailure(int step, int code, const preparedCommand& command,
                         const std::string& program) {
  switch (step) {
    case kSetsid:
      return base::ErrnoError("setsid", code);
    case kControllingTerminal:
      return base::ErrnoError("set controlling terminal", code);
    case kDup:
      return base::ErrnoError("dup2", code);
    case kDirectory:
      return base::PathError("chdir", command.Directory, code);
    default: {
      base::Error cause = base::PathError("fork/exec", program, code);
      // The directory was checked before, so a missing file here is the program.
      if (code == ENOENT)
        return base::WithCauses(cause.message(), {cause, base::ErrProgramNotFound});
      return cause;
    }
  }
}

void reap(pid_t pid) {
  while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
  }
}

// Reads the child's next report: true when it is waiting at its gate, false when
// the report ended because the program runs. A failure reaps the child.
base::Result<bool> readReport(const launchedChild& child, const preparedCommand& command) {
  int got[2] = {0, 0};
  ssize_t n = 0;
  do {
    n = read(child.Report.Get(), got, sizeof got);
  } while (n < 0 && errno == EINTR);
  if (n == 0) return false;
  const bool whole = n == static_cast<ssize_t>(sizeof got);
  if (whole && got[0] == kAtGate) return true;
  base::Error err = whole ? childFailure(got[0], got[1], command, child.Program)
                          : base::ErrnoError("read child report", n < 0 ? errno : EIO);
  reap(child.PID);
  return base::Fail(startFailure(err));
}

// Forks the child with the given standard descriptors and waits until it is at its
// gate.
base::Result<launchedChild> launch(const preparedCommand& command, std::array<int, 3> stdio,
                                   bool terminal) {
  launchedChild child;
  base::Result<std::string> program = base::LookPath(command.Argv.front());
  if (!program) return base::Fail(startFailure(program.error()));
  child.Program = std::move(*program);
  // Above 2, so one dup2 in the child cannot overwrite the source of the next.
  std::array<base::UniqueFd, 3> copies;
  base::UniqueFd null;
  for (int target = 0; target < 3; ++target) {
    int source = stdio[target];
    if (source < 0) {
      if (!null) {
        base::Result<base::UniqueFd> opened = base::Open("/dev/null", O_RDWR);
        if (!opened) return base::Fail(startFailure(opened.error()));
        null = std::move(*opened);
      }
      source = null.Get();
    }
    base::Result<base::UniqueFd> copy = base::Duplicate(source, 3);
    if (!copy) return base::Fail(startFailure(copy.error()));
    copies[target] = std::move(*copy);
  }
  base::Result<base::Pipe> gate = base::MakePipe();
  if (!gate) return base::Fail(startFailure(gate.error()));
  base::Result<base::Pipe> reportPipe = base::MakePipe();
  if (!reportPipe) return base::Fail(startFailure(reportPipe.error()));

  std::vector<char*> argv = pointers(command.Argv);
  std::vector<char*> envp;
  if (command.Environment) envp = pointers(*command.Environment);
  childPlan plan{child.Program.c_str(),
                 argv.data(),
                 command.Environment ? envp.data() : environ,
                 command.Directory.empty() ? nullptr : command.Directory.c_str(),
                 {copies[0].Get(), copies[1].Get(), copies[2].Get()},
                 terminal,
                 gate->Read.Get(),
                 reportPipe->Write.Get()};
  pid_t pid = fork();
  if (pid < 0) return base::Fail(startFailure(base::ErrnoError("fork", errno)));
  if (pid == 0) runChild(plan);
  base::AnnounceChildStart();
  child.PID = pid;
  child.Gate = std::move(gate->Write);
  child.Report = std::move(reportPipe->Read);
  reportPipe->Write.Reset();
  gate->Read.Reset();
  if (!TRY(readReport(child, command))) {
    // The report ended without a word: the child died before its gate.
    reap(pid);
    return base::Fail(startFailure(base::New("child ended before it was set up")));
  }
  return child;
}

}  // namespace

base::Result<launchedChild> launchWithPipes(const preparedCommand& command, int stdinFd) {
  base::Result<base::Pipe> out = base::MakePipe();
  if (!out) return base::Fail(base::Errorf("%w: stdout pipe: %v", ErrInvalidStart, out.error()));
  base::Result<base::Pipe> err = base::MakePipe();
  if (!err) return base::Fail(base::Errorf("%w: stderr pipe: %v", ErrInvalidStart, err.error()));
  launchedChild child =
      TRY(launch(command, {stdinFd, out->Write.Get(), err->Write.Get()}, /*terminal=*/false));
  child.Outputs.push_back({"stdout", std::move(out->Read)});
  child.Outputs.push_back({"stderr", std::move(err->Read)});
  return child;
}

base::Error releaseChild(launchedChild& child, const preparedCommand& command) {
  char go = 1;
  ssize_t n = 0;
  do {
    n = write(child.Gate.Get(), &go, 1);
  } while (n < 0 && errno == EINTR);
  int writeErr = errno;
  child.Gate.Reset();
  if (n != 1) {
    reap(child.PID);
    return startFailure(base::ErrnoError("release child", writeErr));
  }
  base::Result<bool> atGate = readReport(child, command);
  if (!atGate) return atGate.error();
  if (*atGate) {
    reap(child.PID);
    return startFailure(base::New("child reported its gate twice"));
  }
  return nullptr;
}

void closeGate(launchedChild& child) { child.Gate.Reset(); }

void abandonChild(launchedChild& child) {
  closeGate(child);
  child.Outputs.clear();
  reap(child.PID);
}

base::Result<pid_t> readGroupID(pid_t pid) {
  pid_t group = getpgid(pid);
  if (group < 0) return base::Fail(base::ErrnoError("getpgid", errno));
  return group;
}

#if defined(__linux__)

namespace {

struct terminalPair {
  base::UniqueFd Primary;
  base::UniqueFd Secondary;
};

base::Result<terminalPair> openTerminal() {
  terminalPair pair;
  pair.Primary.Reset(posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC));
  if (!pair.Primary) return base::Fail(base::ErrnoError("open pseudo-terminal", errno));
  if (grantpt(pair.Primary.Get()) != 0 || unlockpt(pair.Primary.Get()) != 0) {
    return base::Fail(base::ErrnoError("unlock pseudo-terminal", errno));
  }
  char name[128];
  if (int rc = ptsname_r(pair.Primary.Get(), name, sizeof name); rc != 0) {
    return base::Fail(base::ErrnoError("name pseudo-terminal", rc));
  }
  pair.Secondary = TRY(base::Open(name, O_RDWR | O_NOCTTY));
  return pair;
}

}  // namespace

base::Result<launchedChild> launchWithTerminal(const preparedCommand& command) {
  base::Result<terminalPair> terminal = openTerminal();
  if (!terminal) return base::Fail(startFailure(terminal.error()));
  base::Result<base::UniqueFd> input = base::Duplicate(terminal->Primary.Get());
  if (!input) return base::Fail(startFailure(input.error()));
  int secondary = terminal->Secondary.Get();
  launchedChild child = TRY(launch(command, {secondary, secondary, secondary}, /*terminal=*/true));
  child.Outputs.push_back({"pty", std::move(terminal->Primary)});
  child.TerminalInput = std::move(*input);
  return child;
}

#else

base::Result<launchedChild> launchWithTerminal(const preparedCommand&) {
  return base::Fail(ErrPTYUnsupported);
}

#endif

}  // namespace velmorrow::internal::nativeproc
