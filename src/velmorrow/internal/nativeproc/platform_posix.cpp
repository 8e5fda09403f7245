#include "velmorrow/internal/nativeproc/platform_posix.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>

#include "base/os_error.h"
#include "base/spawn.h"
#include "base/sprintf.h"
#include "velmorrow/internal/nativeproc/errors.h"

extern char** environ;

namespace velmorrow::internal::nativeproc {
namespace {

base::Error startFailure(const base::Error& cause) {
  return base::Errorf("%w: start: %v", ErrInvalidStart, cause);
}

}  // namespace

base::Result<launchedChild> launchWithPipes(const preparedCommand& command, int stdinFd) {
  base::Result<base::Pipe> out = base::MakePipe();
  if (!out) return base::Fail(base::Errorf("%w: stdout pipe: %v", ErrInvalidStart, out.error()));
  base::Result<base::Pipe> err = base::MakePipe();
  if (!err) return base::Fail(base::Errorf("%w: stderr pipe: %v", ErrInvalidStart, err.error()));
  base::SpawnRequest request;
  request.Argv = command.Argv;
  request.Env = command.Environment;
  request.Dir = command.Directory;
  request.Stdin = stdinFd;
  request.Stdout = out->Write.Get();
  request.Stderr = err->Write.Get();
  base::Result<pid_t> pid = base::Spawn(request);
  if (!pid) return base::Fail(startFailure(pid.error()));
  launchedChild child;
  child.PID = *pid;
  child.Outputs.push_back({"stdout", std::move(out->Read)});
  child.Outputs.push_back({"stderr", std::move(err->Read)});
  return child;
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

std::vector<char*> pointers(const std::vector<std::string>& texts) {
  std::vector<char*> out;
  for (const std::string& text : texts) out.push_back(const_cast<char*>(text.c_str()));
  out.push_back(nullptr);
  return out;
}

// Everything the forked child needs, computed before the fork: between fork and
// exec only async-signal-safe calls may run, so no allocation, no lookups.
struct childPlan {
  const char* Program;
  char** Argv;
  char** Envp;
  const char* Directory;  // Null: stay where we are.
  int Secondary;
  int Report;  // Write end of the close-on-exec pipe that reports a failure.
};

[[noreturn]] void runChild(const childPlan& plan) {
  int step = 0;
  auto fail = [&](int code) {
    int report[2] = {step, code};
    (void)!write(plan.Report, report, sizeof report);
    _exit(127);
  };
  step = 1;
  if (setsid() < 0) fail(errno);
  step = 2;
  if (ioctl(plan.Secondary, TIOCSCTTY, 0) < 0) fail(errno);
  step = 3;
  for (int target = 0; target < 3; ++target) {
    if (dup2(plan.Secondary, target) < 0) fail(errno);
  }
  step = 4;
  struct sigaction defaults {};
  defaults.sa_handler = SIG_DFL;
  for (int sig = 1; sig < NSIG; ++sig) sigaction(sig, &defaults, nullptr);
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
  step = 5;
  if (plan.Directory != nullptr && chdir(plan.Directory) < 0) fail(errno);
  // Everything above 2 goes except the report pipe, which closes itself on exec.
  if (plan.Report > 3) close_range(3, static_cast<unsigned>(plan.Report) - 1, 0);
  close_range(static_cast<unsigned>(plan.Report) + 1, ~0U, 0);
  step = 6;
  execve(plan.Program, plan.Argv, plan.Envp);
  fail(errno);
  _exit(127);
}

base::Error childFailure(int step, int code, const preparedCommand& command,
                         const std::string& program) {
  switch (step) {
    case 1:
      return base::ErrnoError("setsid", code);
    case 2:
      return base::ErrnoError("set controlling terminal", code);
    case 3:
      return base::ErrnoError("dup2", code);
    case 5:
      return base::PathError("chdir", command.Directory, code);
    default:
      return base::PathError("fork/exec", program, code);
  }
}

// Reads the child's report: end of input means the exec succeeded.
base::Error awaitExec(base::UniqueFd report, pid_t pid, const preparedCommand& command,
                      const std::string& program) {
  int got[2] = {0, 0};
  ssize_t n = 0;
  do {
    n = read(report.Get(), got, sizeof got);
  } while (n < 0 && errno == EINTR);
  if (n == 0) return nullptr;
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (n != static_cast<ssize_t>(sizeof got)) return base::ErrnoError("read child report", errno);
  return childFailure(got[0], got[1], command, program);
}

}  // namespace

base::Result<launchedChild> launchWithTerminal(const preparedCommand& command) {
  base::Result<std::string> program = base::LookPath(command.Argv.front());
  if (!program) return base::Fail(startFailure(program.error()));
  base::Result<terminalPair> terminal = openTerminal();
  if (!terminal) return base::Fail(startFailure(terminal.error()));
  base::Result<base::Pipe> report = base::MakePipe();
  if (!report) return base::Fail(startFailure(report.error()));
  base::Result<base::UniqueFd> input = base::Duplicate(terminal->Primary.Get());
  if (!input) return base::Fail(startFailure(input.error()));

  std::vector<char*> argv = pointers(command.Argv);
  std::vector<char*> envp;
  if (command.Environment) envp = pointers(*command.Environment);
  childPlan plan{program->c_str(),
                 argv.data(),
                 command.Environment ? envp.data() : environ,
                 command.Directory.empty() ? nullptr : command.Directory.c_str(),
                 terminal->Secondary.Get(),
                 report->Write.Get()};
  pid_t pid = fork();
  if (pid < 0) return base::Fail(startFailure(base::ErrnoError("fork", errno)));
  if (pid == 0) runChild(plan);
  terminal->Secondary.Reset();
  report->Write.Reset();
  if (base::Error err = awaitExec(std::move(report->Read), pid, command, *program)) {
    return base::Fail(startFailure(err));
  }
  launchedChild child;
  child.PID = pid;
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
