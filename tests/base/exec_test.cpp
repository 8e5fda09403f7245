/*
 * Tests base::exec::Run and ChildWatch by running small shell scripts and checking the captured
 * Output, the exit status and the error text. The cases cover output capture and limits, stdin
 * feeding, environment and working directory, missing programs, cancellation that kills the whole
 * process group, and a drain deadline that kills descendants still holding the output pipe.
 * Helpers read /proc to tell when a pid has ended. OrphanReaper lets the test wait on orphaned
 * grandchildren directly. Some tests use a FIFO so the child's state is known before the context
 * is cancelled.
 */
#include "base/processes/exec.h"

#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <chrono>
#include <fstream>
#include <optional>
#include <set>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "base/processes/exec_children.h"
#include "base/processes/signals.h"
#include "support/files.h"
#include "support/temp_dir.h"

namespace {

using namespace std::chrono_literals;

// The script goes in as the single argument after -c, so the shell interprets it rather than
// having it split into words.
base::exec::Command shell(std::string script) {
  base::exec::Command command;
  command.Argv = {"sh", "-c", std::move(script)};
  return command;
}

// True once pid is gone or only a zombie waiting for its new parent.
bool isDead(pid_t pid) {
  const std::string text =
      testsupport::ReadProcFile("/proc/" + std::to_string(pid) + "/stat").value_or("");
  // The state letter follows the ") " that closes the command name; rfind is used because the name
  // itself may contain ')'. For example "123 (sleep) Z ..." gives 'Z' at close + 2. An unreadable
  // stat file yields "", so npos counts as dead.
  auto close = text.rfind(')');
  return close == std::string::npos || text.substr(close + 2, 1) == "Z";
}

bool becomesDead(pid_t pid) {
  // Polls up to 500 times at 10 ms, about 5 seconds, then gives the final answer with one more
  // check.
  for (int i = 0; i < 500 && !isDead(pid); ++i) std::this_thread::sleep_for(10ms);
  return isDead(pid);
}

// The expected Output lists, in order, the exit code, the terminating signal, stdout, stderr and
// the count of bytes cut.
struct OutputCase {
  const char* name;
  base::exec::Command command;
  base::exec::Output want;
  const char* wantErr;  // ExitError's text, or "" for none.
};

TEST(ExecRunTest, OutputAndStatus) {
  base::exec::Command combined = shell("echo a; echo b >&2; echo c");
  combined.CombineOutput = true;
  // With a 1000-byte limit, the 100000 stdout bytes keep 1000 and cut 99000, while the 10 stderr
  // bytes fit. Combined, the 100010 bytes share one stream, keeping 1000 and cutting 99010.
  base::exec::Command limited = shell("head -c 100000 /dev/zero; head -c 10 /dev/zero >&2");
  limited.OutputLimit = 1000;
  base::exec::Command limitedCombined = limited;
  limitedCombined.CombineOutput = true;
  base::exec::Command withStdin;
  withStdin.Argv = {"tr", "a-z", "A-Z"};
  withStdin.Stdin = "hello";
  // In Signal the shell kills itself, so the exit code is -1 and SIGTERM is recorded.
  // OnlyStandardDescriptors lists the shell's own descriptors: seeing just 0, 1 and 2 shows
  // nothing else of the test process reaches the child.
  const OutputCase cases[] = {
      {"Success", shell("echo out; echo err >&2"), {0, 0, "out\n", "err\n", 0}, ""},
      {"ExitCode", shell("echo partial; exit 3"), {3, 0, "partial\n", "", 0}, "exit status 3"},
      {"Signal", shell("kill -TERM $$"), {-1, SIGTERM, "", "", 0}, "signal: terminated"},
      {"Combined", combined, {0, 0, "a\nb\nc\n", "", 0}, ""},
      {"Limited", limited, {0, 0, std::string(1000, '\0'), std::string(10, '\0'), 99000}, ""},
      {"LimitedCombined", limitedCombined, {0, 0, std::string(1000, '\0'), "", 99010}, ""},
      {"Stdin", withStdin, {0, 0, "HELLO", "", 0}, ""},
      {"OnlyStandardDescriptors", shell("ls /proc/$$/fd"), {0, 0, "0\n1\n2\n", "", 0}, ""},
  };
  for (const OutputCase& c : cases) {
    SCOPED_TRACE(c.name);
    // A nonzero exit still yields a successful Result; the failure shows only through ExitError,
    // as the ExitCode row expects.
    auto output = base::exec::Run(base::Context::Background(), c.command);
    ASSERT_TRUE(output) << output.error().message();
    EXPECT_EQ(*output, c.want);
    // ExitError has an empty message when the exit code and signal are both 0.
    EXPECT_EQ(base::exec::ExitError(*output).message(), c.wantErr);
  }
}

// cat echoes 4 MiB, far more than a pipe buffers, so Run must write stdin while it drains stdout;
// writing first and reading after would block both sides.
TEST(ExecRunTest, LargeInputAndOutputDoNotDeadlock) {
  base::exec::Command command;
  command.Argv = {"cat"};
  command.Stdin = std::string(4 << 20, 'x');
  command.OutputLimit = 8 << 20;
  auto output = base::exec::Run(base::Context::Background(), command);
  ASSERT_TRUE(output) << output.error().message();
  EXPECT_EQ(output->Stdout.size(), command.Stdin.size());
  EXPECT_EQ(output->Cut, 0u);
}

// The shell exits without reading its 1 MiB of input; the run must still report exit code 0 rather
// than fail on the unread stdin.
TEST(ExecRunTest, ChildThatIgnoresItsInputIsFine) {
  base::exec::Command command = shell("exit 0");
  command.Stdin = std::string(1 << 20, 'x');
  auto output = base::exec::Run(base::Context::Background(), command);
  ASSERT_TRUE(output) << output.error().message();
  EXPECT_EQ(output->ExitCode, 0);
}

// Env replaces the whole environment, so $HOME expands to nothing and the first line is "yes:".
// Dir becomes the working directory that pwd prints.
TEST(ExecRunTest, EnvironmentAndDirectory) {
  testsupport::TempDir dir;
  base::exec::Command command = shell("echo \"$ONLY:$HOME\"; pwd");
  command.Argv[0] = "/bin/sh";
  command.Env = std::vector<std::string>{"ONLY=yes"};
  command.Dir = dir.path().string();
  auto output = base::exec::Run(base::Context::Background(), command);
  ASSERT_TRUE(output) << output.error().message();
  EXPECT_EQ(output->Stdout, "yes:\n" + dir.path().string() + "\n");
}

// A missing program matches both exec's own ErrNotFound and the general ErrProgramNotFound. An
// empty Argv fails before any lookup.
TEST(ExecRunTest, MissingProgramIsNotFound) {
  base::exec::Command command;
  command.Argv = {"quorbel-no-such-program", "x"};
  auto output = base::exec::Run(base::Context::Background(), command);
  ASSERT_FALSE(output);
  EXPECT_TRUE(base::Is(output.error(), base::exec::ErrNotFound));
  EXPECT_TRUE(base::Is(output.error(), base::ErrProgramNotFound));
  command.Argv = {};
  EXPECT_EQ(base::exec::Run(base::Context::Background(), command).error().message(),
            "exec: no command");
}

// The context is cancelled before Run, and the absent marker file proves the shell never ran.
TEST(ExecRunTest, EndedContextStartsNothing) {
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  cancel();
  testsupport::TempDir dir;
  std::string marker = (dir.path() / "ran").string();
  auto output = base::exec::Run(ctx, shell("touch " + marker));
  ASSERT_FALSE(output);
  EXPECT_EQ(output.error().message(), "run \"sh\": context canceled");
  EXPECT_TRUE(base::Is(output.error(), base::ErrCanceled));
  EXPECT_FALSE(std::filesystem::exists(marker));
}

// The shell ignores TERM and leaves a background sleep, so cancellation succeeds only if it kills
// the whole group with a signal that cannot be ignored.
TEST(ExecRunTest, AnEndedContextKillsTheWholeGroupEvenWhenTERMIsIgnored) {
  testsupport::TempDir dir;
  std::string fifo = (dir.path() / "pid").string();
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  std::optional<base::Result<base::exec::Output>> output;
  std::thread run([&, ctx = ctx] {
    // The init-capture copies ctx because a structured binding cannot be named in a lambda capture
    // before C++20.
    output = base::exec::Run(ctx, shell("trap '' TERM; sleep 30 & echo $! > " + fifo + "; wait"));
  });
  // Opening the FIFO waits for the shell, so the grandchild exists before the context ends.
  pid_t grandchild = 0;
  // Blocks until the shell writes the background sleep's pid into the FIFO.
  std::ifstream(fifo) >> grandchild;
  auto cancelled = std::chrono::steady_clock::now();
  cancel();
  run.join();
  // Ending well under the 30-second sleep shows that cancellation did not wait for the grandchild.
  EXPECT_LT(std::chrono::steady_clock::now() - cancelled, 10s);
  ASSERT_FALSE(*output);
  EXPECT_TRUE(base::Is(output->error(), base::ErrCanceled));
  EXPECT_EQ(output->error().message(), "run \"sh\": context canceled");
  ASSERT_GT(grandchild, 0);
  // The grandchild may remain as a zombie of its new parent, which isDead also accepts.
  EXPECT_TRUE(becomesDead(grandchild));
}

// Makes this process the reaper of its orphaned descendants while it lives, so a test
// can wait for a grandchild's end instead of polling for it.
class OrphanReaper {
 public:
  // Sets the subreaper flag, so orphaned descendants are reparented to this process. Copies are
  // deleted so that only one destructor clears the flag.
  OrphanReaper() { EXPECT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0); }
  OrphanReaper(const OrphanReaper&) = delete;
  OrphanReaper& operator=(const OrphanReaper&) = delete;
  ~OrphanReaper() { ::prctl(PR_SET_CHILD_SUBREAPER, 0); }
};

// The shell exits at once, but its background sleep inherits stdout and keeps the pipe open.
// WaitDelay bounds how long Run keeps draining after the leader ends, and the descendant holding
// the pipe is then killed.
TEST(ExecRunTest, DrainDeadlineKillsADescendantHoldingThePipe) {
  OrphanReaper reaper;
  base::exec::Command command = shell("sleep 100 & echo $!");
  command.WaitDelay = 50ms;
  auto output = base::exec::Run(base::Context::Background(), command);
  ASSERT_TRUE(output) << output.error().message();
  EXPECT_EQ(output->ExitCode, 0);
  // Stdout holds the pid that echo $! printed, followed by a newline, which atoi stops at.
  pid_t grandchild = std::atoi(output->Stdout.c_str());
  ASSERT_GT(grandchild, 0);
  // The leader is reaped, so the grandchild is ours now; it must already be dying.
  int status = 0;
  ASSERT_EQ(::waitpid(grandchild, &status, 0), grandchild);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
}

// Eight Runs proceed at once; each thread writes only its own slot, so no lock is needed. An error
// message stored in place of the output shows up in the comparison.
TEST(ExecRunTest, ConcurrentRuns) {
  std::vector<std::thread> threads;
  std::vector<std::string> outputs(8);
  for (std::size_t i = 0; i < outputs.size(); ++i) {
    threads.emplace_back([&outputs, i] {
      auto output =
          base::exec::Run(base::Context::Background(), shell("echo " + std::to_string(i)));
      outputs[i] = output ? output->Stdout : output.error().message();
    });
  }
  for (std::thread& thread : threads) thread.join();
  for (std::size_t i = 0; i < outputs.size(); ++i) EXPECT_EQ(outputs[i], std::to_string(i) + "\n");
}

// Cancellation arrives 100 ms in, from another thread, while Run is waiting on a 30-second sleep.
TEST(ExecRunTest, CancellationFromAnotherThread) {
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  std::thread canceller([cancel = cancel] {
    std::this_thread::sleep_for(100ms);
    cancel();
  });
  auto output = base::exec::Run(ctx, shell("sleep 30"));
  canceller.join();
  ASSERT_FALSE(output);
  EXPECT_TRUE(base::Is(output.error(), base::ErrCanceled));
}

}  // namespace

namespace {

// The pid of a shell that prints its own, run to its end through Run.
int runAndTellPID() {
  // $$ is the pid of the sh that Run started. The function returns -1 when the run fails.
  auto output = base::exec::Run(base::Context::Background(), shell("echo $$"));
  EXPECT_TRUE(output) << output.error().message();
  return output ? std::stoi(output->Stdout) : -1;
}

// A child started and already reaped while the watch lives is still named. A child from before the
// watch, or a watch made afterwards, does not include it.
TEST(ExecChildWatchTest, NamesTheChildrenStartedWhileItLives) {
  int before = runAndTellPID();
  base::exec::ChildWatch watch;
  int during = runAndTellPID();
  std::set<int> children = watch.Children();
  EXPECT_EQ(children.count(before), 0u);
  EXPECT_EQ(children.count(during), 1u) << "a child reaped during the watch is still named";
  base::exec::ChildWatch later;
  EXPECT_EQ(later.Children().count(during), 0u);
}

// The shell writes its pid and then execs sleep, which keeps the same pid, so the watch made
// afterwards sees a live child. Cancelling ends it.
TEST(ExecChildWatchTest, NamesAChildLiveWhenItBegins) {
  testsupport::TempDir dir;
  std::string fifo = (dir.path() / "started").string();
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  std::thread running([ctx = ctx, fifo] {
    (void)base::exec::Run(ctx, shell("echo $$ > " + fifo + "; exec sleep 60"));
  });
  std::ifstream started(fifo);  // Opens once the child does: it is running.
  int pid = 0;
  started >> pid;
  base::exec::ChildWatch watch;
  EXPECT_EQ(watch.Children().count(pid), 1u);
  cancel();
  running.join();
}

}  // namespace
