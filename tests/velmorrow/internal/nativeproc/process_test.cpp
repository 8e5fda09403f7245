// Starting owned processes: requests, output, exit codes, terminals, inherited
// state, and the end of output when a descendant keeps a stream open.
#include "velmorrow/internal/nativeproc/process.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <set>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/concurrency/signal.h"
#include "base/processes/child_starts.h"
#include "base/system/fd.h"
#include "support/files.h"
#include "support/temp_dir.h"
#include "velmorrow/internal/nativeproc/errors.h"
#include "velmorrow/internal/nativeproc/test_helpers.h"

namespace velmorrow::internal::nativeproc {
namespace {

using namespace std::chrono_literals;
using testing_support::collect;
using testing_support::drainingFor;
using testing_support::mustStart;
using testing_support::readUntil;
using testing_support::shell;
using testing_support::sleeper;
using testing_support::supervisedBy;

struct InvalidCase {
  const char* name;
  std::vector<std::string> argv;
  std::string directory;  // "FILE" names a regular file in a temporary folder.
  std::vector<std::string> environment;
  std::string wantText;
};

TEST(StartTest, RefusesInvalidRequests) {
  testsupport::TempDir dir;
  std::string file = (dir.path() / "plain").string();
  std::ofstream(file) << "x";
  const InvalidCase cases[] = {
      {"NoArgv", {}, "", {}, "nativeproc: invalid start request: argv is empty"},
      {"EmptyProgram", {""}, "", {}, "nativeproc: invalid start request: argv is empty"},
      {"NulBeforeDirectory",
       {"sh", std::string("a\0b", 3)},
       "/does/not/exist",
       {},
       "nativeproc: invalid start request: argv contains NUL"},
      {"DirectoryIsFile",
       {"sh"},
       "FILE",
       {},
       "nativeproc: invalid start request: working directory: not a directory"},
      {"DirectoryMissing",
       {"sh"},
       "/does/not/exist",
       {},
       "nativeproc: invalid start request: working directory: stat /does/not/exist: no such file "
       "or directory"},
      {"ProgramMissing",
       {"no-such-program-h6"},
       "",
       {},
       "nativeproc: invalid start request: start: "},
      {"EnvironmentNul",
       {"sh"},
       "",
       {std::string("A=1\0", 4)},
       "nativeproc: invalid start request: start: exec: environment variable contains NUL"},
  };
  for (const InvalidCase& c : cases) {
    SCOPED_TRACE(c.name);
    StartRequest request;
    request.Argv = c.argv;
    request.Directory = c.directory == "FILE" ? file : c.directory;
    request.Environment = c.environment;
    base::Result<std::unique_ptr<OwnedProcess>> process = Start(request);
    ASSERT_FALSE(process.has_value());
    EXPECT_TRUE(base::Is(process.error(), ErrInvalidStart));
    EXPECT_EQ(process.error().message().rfind(c.wantText, 0), 0u) << process.error().message();
  }
}

TEST(StartTest, ClampsTheOutputQueue) {
  EXPECT_EQ(OutputQueueCapacity(-5), 64);
  EXPECT_EQ(OutputQueueCapacity(0), 64);
  EXPECT_EQ(OutputQueueCapacity(256), 256);
  EXPECT_EQ(OutputQueueCapacity(5000), 1024);
}

struct ExitCase {
  const char* name;
  const char* script;
  int wantCode;
  const char* wantErr;  // Empty: no wait failure.
};

TEST(StartTest, ReportsExitCodes) {
  const ExitCase cases[] = {
      {"Clean", "exit 0", 0, ""},
      {"Status", "exit 3", 3, "exit status 3"},
      {"Signal", "kill -KILL $$", -1, "signal: killed"},
  };
  for (const ExitCase& c : cases) {
    SCOPED_TRACE(c.name);
    std::unique_ptr<OwnedProcess> process = mustStart(shell(c.script));
    ASSERT_NE(process, nullptr);
    ExitResult result = process->Wait();
    EXPECT_EQ(result.ExitCode, c.wantCode);
    EXPECT_EQ(result.Err.message(), c.wantErr);
    EXPECT_TRUE(process->Done().Fired());
    EXPECT_EQ(process->Close().message(), "");
  }
}

TEST(StartTest, SeparatesStreamsAndPassesInputEnvironmentAndDirectory) {
  testsupport::TempDir dir;
  base::Result<base::Pipe> input = base::MakePipe();
  ASSERT_TRUE(input.has_value());
  ASSERT_EQ(write(input->Write.Get(), "hello", 5), 5);
  input->Write.Reset();
  StartRequest request = shell("cat; echo; echo \"$A\"; pwd; echo oops >&2");
  request.Stdin = input->Read.Get();
  request.Environment = {"A=1", "PATH=/usr/bin:/bin", "A=2"};
  request.Directory = dir.path().string();
  std::unique_ptr<OwnedProcess> process = mustStart(request);
  ASSERT_NE(process, nullptr);
  input->Read.Reset();
  std::map<std::string, std::string> out = collect(*process);
  std::string wantDir = std::filesystem::canonical(dir.path()).string();
  EXPECT_EQ(out["stdout"], "hello\n2\n" + wantDir + "\n");
  EXPECT_EQ(out["stderr"], "oops\n");
  EXPECT_EQ(process->Wait().ExitCode, 0);
  EXPECT_EQ(process->DroppedOutputChunks(), 0u);
}

TEST(StartTest, ChildLeadsItsOwnSessionAndGroup) {
  std::unique_ptr<OwnedProcess> process = mustStart(sleeper());
  ASSERT_NE(process, nullptr);
  int pid = process->LeaderIdentity().PID;
  EXPECT_EQ(getpgid(pid), pid);
  EXPECT_EQ(getsid(pid), pid);
  EXPECT_EQ(process->LeaderIdentity().StartTime.rfind("ps:", 0), 0u);
  EXPECT_GT(process->LeaderIdentity().StartTime.size(), 3u);
  EXPECT_EQ(process->Close().message(), "");
}

// Whoever follows this process's children is told of each agent start, with pipes
// or a terminal.
TEST(StartTest, EachStartIsAnnounced) {
  for (bool terminal : {false, true}) {
    SCOPED_TRACE(terminal ? "terminal" : "pipes");
    std::shared_ptr<const base::Signal> started = base::NextChildStart();
    StartRequest request = sleeper();
    request.UsePTY = terminal;
    std::unique_ptr<OwnedProcess> process = mustStart(request);
    ASSERT_NE(process, nullptr);
    EXPECT_TRUE(started->Fired());
    EXPECT_EQ(process->Close().message(), "");
  }
}

std::set<std::string> openDescriptors(int pid) {
  std::set<std::string> out;
  for (const auto& entry :
       std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd"))
    out.insert(entry.path().filename().string());
  return out;
}

TEST(StartTest, ChildHoldsOnlyStandardDescriptors) {
  // A descriptor this process forgot to mark close-on-exec must still not leak.
  int leaky = dup(STDERR_FILENO);
  ASSERT_GE(leaky, 0);
  for (bool usePTY : {false, true}) {
    SCOPED_TRACE(usePTY ? "terminal" : "pipes");
    // Checked once the child says it is past its start, since the loader holds a
    // descriptor or two while it maps the program's libraries.
    StartRequest request = shell("echo ready; sleep 30");
    request.UsePTY = usePTY;
    std::unique_ptr<OwnedProcess> process = mustStart(request);
    ASSERT_NE(process, nullptr);
    readUntil(*process, "ready");
    EXPECT_EQ(openDescriptors(process->LeaderIdentity().PID),
              (std::set<std::string>{"0", "1", "2"}));
    EXPECT_EQ(process->Close().message(), "");
  }
  close(leaky);
}

// Starts `request` from a thread that blocks SIGINT and whose process ignores
// it, then interrupts: the child must have default handling and an empty mask.
void expectInterruptible(bool usePTY) {
  struct sigaction ignore {
  }, previous{};
  ignore.sa_handler = SIG_IGN;
  sigaction(SIGINT, &ignore, &previous);
  std::unique_ptr<OwnedProcess> process;
  std::thread starter([&] {
    sigset_t blocked;
    sigemptyset(&blocked);
    sigaddset(&blocked, SIGINT);
    pthread_sigmask(SIG_BLOCK, &blocked, nullptr);
    process = mustStart(sleeper(usePTY));
  });
  starter.join();
  sigaction(SIGINT, &previous, nullptr);
  ASSERT_NE(process, nullptr);
  EXPECT_EQ(process->Interrupt().message(), "");
  ExitResult result = process->Wait();
  EXPECT_EQ(result.ExitCode, -1);
  EXPECT_EQ(result.Err.message(), "signal: interrupt");
}

TEST(StartTest, ChildGetsSignalsEvenWhenTheStarterBlocksThem) {
  for (bool usePTY : {false, true}) {
    SCOPED_TRACE(usePTY ? "terminal" : "pipes");
    expectInterruptible(usePTY);
  }
}

TEST(StartTest, TerminalIsTheControllingTerminal) {
  base::Result<base::Pipe> input = base::MakePipe();
  ASSERT_TRUE(input.has_value());
  std::string line = "ping\n";
  ASSERT_EQ(write(input->Write.Get(), line.data(), line.size()), 5);
  StartRequest request = shell(
      "test -t 0 && test -t 1 && test -t 2 && : </dev/tty && echo tty-ok; read x; echo got:$x");
  request.UsePTY = true;
  request.Stdin = input->Read.Get();
  std::unique_ptr<OwnedProcess> process = mustStart(request);
  ASSERT_NE(process, nullptr);
  input->Read.Reset();
  std::map<std::string, std::string> out = collect(*process);
  EXPECT_NE(out["pty"].find("tty-ok"), std::string::npos) << out["pty"];
  EXPECT_NE(out["pty"].find("got:ping"), std::string::npos) << out["pty"];
  EXPECT_EQ(out.count("stdout"), 0u);
  EXPECT_EQ(process->Wait().ExitCode, 0);
  EXPECT_EQ(process->Close().message(), "");
}

// The agent's protocol loses nothing to a consumer slower than the agent: with room
// for one chunk, all of it arrives.
TEST(OutputQueueTest, StandardOutputAndATerminalWaitForRoom) {
  for (bool usePTY : {false, true}) {
    SCOPED_TRACE(usePTY ? "pty" : "stdout");
    StartRequest request = shell("head -c 2000000 /dev/zero");
    request.UsePTY = usePTY;
    request.OutputBuffer = 1;
    std::unique_ptr<OwnedProcess> process = mustStart(request);
    ASSERT_NE(process, nullptr);
    std::map<std::string, std::string> out = collect(*process);
    EXPECT_EQ(out[usePTY ? "pty" : "stdout"].size(), 2000000u);
    EXPECT_EQ(process->Wait().ExitCode, 0);
    EXPECT_EQ(process->DroppedOutputChunks(), 0u);
  }
}

// Standard error is only a log: what finds the queue full is dropped and counted, and
// the next chunk that finds room says so.
TEST(OutputQueueTest, StandardErrorThatFindsNoRoomIsDroppedAndTheGapMarked) {
  testsupport::TempDir dir;
  const std::string written = (dir.path() / "written").string();
  ASSERT_EQ(::mkfifo(written.c_str(), 0600), 0);
  base::Result<base::Pipe> input = base::MakePipe();
  ASSERT_TRUE(input.has_value());
  // More than a pipe holds, so once the FIFO opens several reads found the one place
  // taken.
  StartRequest request =
      shell("head -c 200000 /dev/zero >&2; echo > " + written + "; read line; echo end >&2");
  request.Stdin = input->Read.Get();
  request.OutputBuffer = 1;
  std::unique_ptr<OwnedProcess> process = mustStart(request);
  ASSERT_NE(process, nullptr);
  input->Read.Reset();
  EXPECT_EQ(testsupport::ReadFileText(written), "\n");
  EXPECT_GE(process->DroppedOutputChunks(), 1u);
  std::vector<OutputEvent> received;
  auto [ctx, cancel] =
      base::Scoped(base::WithTimeout(base::Context::Background(), testing_support::kGenerous));
  for (;;) {
    base::Result<std::optional<OutputEvent>> event = process->Events()->Recv(ctx);
    ASSERT_TRUE(event.has_value()) << event.error().message();
    if (!*event) break;
    received.push_back(std::move(**event));
    // Only now can a chunk find room: the last of the burst, or the line after it.
    if (received.size() == 1) {
      ASSERT_EQ(write(input->Write.Get(), "go\n", 3), 3);
    }
  }
  ASSERT_GE(received.size(), 2u);
  EXPECT_EQ(received[0].Stream, "stderr");
  EXPECT_FALSE(received[0].AfterLoss);
  EXPECT_EQ(received[1].Stream, "stderr");
  EXPECT_TRUE(received[1].AfterLoss);
  EXPECT_EQ(process->Wait().ExitCode, 0);
}

// A consumer that never reads holds the agent back at its full pipe, and a close still
// ends it: once the agent is gone and nothing was taken for the drain deadline, what
// finds no room is dropped.
TEST(OutputQueueTest, ACloseEndsAnAgentWaitingForRoom) {
  StartRequest request = shell("head -c 2000000 /dev/zero");
  request.OutputBuffer = 1;
  std::unique_ptr<OwnedProcess> process = mustStart(request);
  ASSERT_NE(process, nullptr);
  EXPECT_EQ(process->Close().message(), "");
  EXPECT_TRUE(process->Done().Fired());
  EXPECT_TRUE(process->Events()->Closed());
  EXPECT_EQ(process->Events()->Len(), 1u);
}

// A consumer held back past a drain deadline after the agent ended (a loaded machine
// does that) still gets everything the agent wrote: only a consumer that takes
// nothing for several deadlines in a row is given up on.
TEST(OutputQueueTest, AConsumerHeldBackForADrainDeadlineLosesNothing) {
  constexpr std::chrono::milliseconds kDeadline = 1s;
  // More than one read, and the pipe alone holds it however the reads cut it.
  constexpr std::size_t kWritten = 60000;
  base::Result<base::Pipe> input = base::MakePipe();
  ASSERT_TRUE(input.has_value());
  auto table = std::make_shared<testing_support::ScriptedTable>();
  std::atomic<std::chrono::steady_clock::rep> released{0};
  base::Signal firstLook;
  // The drain's first look at the group comes a deadline after the leader's end; the
  // listing made at once when the leader ends comes well before it.
  table->SetScript(
      [&](const std::vector<std::string>& args) -> std::optional<base::Result<PsOutput>> {
        const auto since = released.load();
        if (since == 0 || args.size() != 2 || args[1] != "pid=,pgid=,sid=") return std::nullopt;
        base::Result<PsOutput> listing = SystemProcessTable()->RunPs(args);
        if (std::chrono::steady_clock::now().time_since_epoch().count() - since >=
            std::chrono::steady_clock::duration(kDeadline / 2).count())
          firstLook.Fire();
        return listing;
      });
  Supervision supervision = supervisedBy(table);
  supervision.DrainDeadline = kDeadline;
  StartRequest request = shell("head -c " + std::to_string(kWritten) + " /dev/zero; read line");
  request.Stdin = input->Read.Get();
  request.OutputBuffer = 1;
  std::unique_ptr<OwnedProcess> process = mustStart(request, supervision);
  ASSERT_NE(process, nullptr);
  input->Read.Reset();
  released = std::chrono::steady_clock::now().time_since_epoch().count();
  ASSERT_EQ(write(input->Write.Get(), "go\n", 3), 3);
  ASSERT_TRUE(firstLook.WaitUntil(std::chrono::steady_clock::now() + testing_support::kGenerous));
  std::map<std::string, std::string> out = collect(*process);
  EXPECT_EQ(out["stdout"].size(), kWritten);
  EXPECT_EQ(process->DroppedOutputChunks(), 0u);
  EXPECT_EQ(process->Wait().ExitCode, 0);
}

TEST(StartTest, OutputEndsWhenADescendantLeftTheGroupHoldingIt) {
  // The grandchild starts a session of its own and keeps standard output open. The
  // leader exits only once the grandchild says it has left the group: a close kills
  // what is still in the group, so a grandchild slow to leave would be killed with it.
  testsupport::TempDir dir;
  const std::string left = (dir.path() / "left").string();
  ASSERT_EQ(::mkfifo(left.c_str(), 0600), 0);
  StartRequest request = shell("setsid sh -c 'echo $$ > " + left +
                               "; exec sleep 30' & read pid < " + left + "; echo $pid");
  std::unique_ptr<OwnedProcess> process = mustStart(request, drainingFor(200ms));
  ASSERT_NE(process, nullptr);
  auto started = std::chrono::steady_clock::now();
  std::map<std::string, std::string> out = collect(*process);
  EXPECT_EQ(process->Wait().ExitCode, 0);
  EXPECT_EQ(process->Close().message(), "");
  EXPECT_LT(std::chrono::steady_clock::now() - started, 20s);
  int grandchild = std::atoi(out["stdout"].c_str());
  ASSERT_GT(grandchild, 1);
  EXPECT_TRUE(testing_support::running(grandchild));
  kill(grandchild, SIGKILL);
}

int threadCount() {
  int count = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/task"))
    ++count;
  return count;
}

// The thread count once it reaches `want`, or the last one seen at a generous deadline.
// A thread that was just joined can stay listed in /proc/self/task for a moment: the
// join returns when the kernel clears its id, a little before it drops the entry, and
// nothing in between can be waited on.
int threadCountSettlingAt(int want) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  int count = threadCount();
  while (count != want && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::yield();
    count = threadCount();
  }
  return count;
}

TEST(StartTest, LeavesNoThreadAfterClose) {
  // The first run starts whatever process-wide helpers the library uses.
  EXPECT_EQ(mustStart(shell("exit 0"))->Close().message(), "");
  int before = threadCount();
  for (bool usePTY : {false, true}) {
    base::Result<base::Pipe> input = base::MakePipe();
    ASSERT_TRUE(input.has_value());
    StartRequest request = shell("echo hi");
    request.UsePTY = usePTY;
    request.Stdin = input->Read.Get();
    std::unique_ptr<OwnedProcess> process = mustStart(request);
    ASSERT_NE(process, nullptr);
    process->Wait();
    EXPECT_EQ(process->Close().message(), "");
    EXPECT_EQ(threadCountSettlingAt(before), before);
  }
}

}  // namespace
}  // namespace velmorrow::internal::nativeproc
