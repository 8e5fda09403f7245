// Stopping owned process groups: the escalation, members beyond the leader, and
// the identity checks that keep signals away from processes that are not ours.
#include <signal.h>

#include <thread>

#include <gtest/gtest.h>

#include "velmorrow/internal/nativeproc/errors.h"
#include "velmorrow/internal/nativeproc/process.h"
#include "velmorrow/internal/nativeproc/test_helpers.h"

namespace velmorrow::internal::nativeproc {
namespace {

using namespace std::chrono_literals;
using testing_support::drainingFor;
using testing_support::mustStart;
using testing_support::readUntil;
using testing_support::running;
using testing_support::shell;
using testing_support::sleeper;
using testing_support::supervisedBy;

constexpr auto kGrace = 300ms;

struct EscalationCase {
  const char* name;
  const char* script;  // Prints "ready" once its traps are set.
  const char* wantErr;
  int wantGraces;  // Grace periods the stop must at least have waited.
};

TEST(StopTest, EscalatesUntilTheGroupIsGone) {
  const EscalationCase cases[] = {
      {"ExitsOnInterrupt", "echo ready; exec sleep 30", "signal: interrupt", 0},
      {"ExitsOnTerminate", "trap '' INT; echo ready; exec sleep 30", "signal: terminated", 1},
      {"IgnoresBoth", "trap '' INT TERM; echo ready; exec sleep 30", "signal: killed", 2},
  };
  for (const EscalationCase& c : cases) {
    SCOPED_TRACE(c.name);
    std::unique_ptr<OwnedProcess> process = mustStart(shell(c.script));
    ASSERT_NE(process, nullptr);
    readUntil(*process, "ready");
    auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(process->Stop(kGrace).message(), "");
    EXPECT_GE(std::chrono::steady_clock::now() - started, c.wantGraces * kGrace);
    EXPECT_TRUE(process->Done().Fired());
    ExitResult result = process->Wait();
    EXPECT_EQ(result.ExitCode, -1);
    EXPECT_EQ(result.Err.message(), c.wantErr);
    EXPECT_EQ(process->Close().message(), "");
  }
}

// A leader whose main thread has ended reads as a zombie in the process table while
// its other threads still run (node and other runtimes end the main thread first as
// they exit). The stop must wait for the child's own exit, not take the zombie for it.
TEST(StopTest, WaitsForALeaderWhoseMainThreadEndedFirst) {
  StartRequest request;
  request.Argv = {"python3", "-c",
                  "import ctypes, signal, threading, time\n"
                  "signal.signal(signal.SIGINT, signal.SIG_IGN)\n"
                  "threading.Thread(target=time.sleep, args=(0.2,)).start()\n"
                  "print('ready', flush=True)\n"
                  "ctypes.CDLL(None).pthread_exit(None)\n"};
  std::unique_ptr<OwnedProcess> process = mustStart(request);
  ASSERT_NE(process, nullptr);
  readUntil(*process, "ready");
  EXPECT_EQ(process->Stop(2s).message(), "");
  EXPECT_TRUE(process->Done().Fired());
  EXPECT_EQ(process->Close().message(), "");
}

TEST(StopTest, StopsAGrandchildInTheSameGroup) {
  std::unique_ptr<OwnedProcess> process =
      mustStart(shell("trap '' INT TERM; sleep 30 & echo pid=$!; wait"));
  ASSERT_NE(process, nullptr);
  std::string seen = readUntil(*process, "\n");
  int grandchild = std::atoi(seen.substr(seen.find('=') + 1).c_str());
  ASSERT_GT(grandchild, 1);
  ASSERT_TRUE(running(grandchild));
  EXPECT_EQ(process->Stop(kGrace).message(), "");
  EXPECT_FALSE(running(grandchild));
  EXPECT_EQ(process->Close().message(), "");
}

TEST(StopTest, StopsAGrandchildLeftBehindByAnExitedLeader) {
  // The leader exits at once; its child stays in the group holding the output.
  std::unique_ptr<OwnedProcess> process =
      mustStart(shell("trap '' INT TERM; sleep 30 & echo pid=$!"), drainingFor(200ms));
  ASSERT_NE(process, nullptr);
  std::string seen = readUntil(*process, "\n");
  int grandchild = std::atoi(seen.substr(seen.find('=') + 1).c_str());
  ASSERT_GT(grandchild, 1);
  ASSERT_TRUE(running(grandchild));
  EXPECT_EQ(process->Stop(kGrace).message(), "");
  EXPECT_FALSE(running(grandchild));
  EXPECT_TRUE(process->Done().Fired());
  EXPECT_EQ(process->Wait().ExitCode, 0);
  EXPECT_EQ(process->Close().message(), "");
}

TEST(StopTest, ACloseStopsWhatAReapedLeaderLeftInItsGroup) {
  // The leader exits at once; its child stays in the group holding no output, so
  // the leader is reaped and the process done while the child runs on.
  std::unique_ptr<OwnedProcess> process =
      mustStart(shell("sleep 300 </dev/null >/dev/null 2>&1 & echo pid=$!"));
  ASSERT_NE(process, nullptr);
  std::string seen = testing_support::collect(*process)["stdout"];
  EXPECT_EQ(process->Wait().ExitCode, 0);
  int left = std::atoi(seen.substr(seen.find('=') + 1).c_str());
  ASSERT_GT(left, 1) << seen;
  ASSERT_TRUE(running(left));
  EXPECT_EQ(process->Close().message(), "");
  EXPECT_FALSE(running(left));
  if (running(left)) ::kill(left, SIGKILL);  // Not left behind by a failed case.
}

TEST(StopTest, FindsAChildStartedByAMemberThatThenExits) {
  // The interrupt ends the recorded members (the shell's foreground child says
  // "ready" once it runs); the shell's trap then starts a new child in the group,
  // which holds the output, and exits at once.
  std::unique_ptr<OwnedProcess> process = mustStart(
      shell("trap 'sleep 1000 & echo child=$!; exit 0' INT; (echo ready; exec sleep 1000); :"));
  ASSERT_NE(process, nullptr);
  readUntil(*process, "ready");
  EXPECT_EQ(process->Close().message(), "");
  std::string seen = testing_support::collect(*process)["stdout"];
  ASSERT_NE(seen.find("child="), std::string::npos) << seen;
  int child = std::atoi(seen.substr(seen.find("child=") + 6).c_str());
  ASSERT_GT(child, 1);
  EXPECT_FALSE(running(child));
}

TEST(StopTest, ForeignIdentitySignalsNothing) {
  std::unique_ptr<OwnedProcess> process = mustStart(sleeper());
  ASSERT_NE(process, nullptr);
  Identity own = process->LeaderIdentity();
  const Identity foreign[] = {
      {own.PID, "ps:Thu Jan  1 00:00:00 1970"},
      {own.PID + 1, own.StartTime},
  };
  for (const Identity& identity : foreign) {
    SCOPED_TRACE(identity.StartTime);
    base::Error err = process->StopWithIdentity(identity, kGrace, 0ms);
    EXPECT_TRUE(base::Is(err, ErrIdentityMismatch)) << err.message();
    EXPECT_EQ(err.message(), "nativeproc: process identity mismatch");
  }
  EXPECT_TRUE(running(own.PID));
  EXPECT_FALSE(process->Done().Fired());
  EXPECT_EQ(process->StopWithIdentity(own, kGrace, 0ms).message(), "");
}

TEST(StopTest, AfterExitNeedsNoSignalAndCloseTwiceIsQuiet) {
  auto table = std::make_shared<testing_support::ScriptedTable>();
  std::unique_ptr<OwnedProcess> process = mustStart(shell("exit 0"), supervisedBy(table));
  ASSERT_NE(process, nullptr);
  process->Wait();
  size_t calls = table->Calls().size();
  EXPECT_EQ(process->Stop(kGrace).message(), "");
  EXPECT_EQ(process->Close().message(), "");
  EXPECT_EQ(process->Close().message(), "");
  // A done process needs no look at the process table, let alone a signal.
  EXPECT_EQ(table->Calls().size(), calls);
  // The interrupt finds the leader gone and nobody else to signal.
  EXPECT_EQ(process->Interrupt().message(), "");
}

TEST(StopTest, UsesOnlyTheThreePsForms) {
  auto table = std::make_shared<testing_support::ScriptedTable>();
  std::unique_ptr<OwnedProcess> process = mustStart(shell("sleep 30 & wait"), supervisedBy(table));
  ASSERT_NE(process, nullptr);
  EXPECT_EQ(process->Stop(kGrace).message(), "");
  for (const std::vector<std::string>& args : table->Calls()) {
    bool single = args.size() == 4 && (args[1] == "lstart=" || args[1] == "stat=") &&
                  args[0] == "-o" && args[2] == "-p";
    bool listing = args == std::vector<std::string>{"-eo", "pid=,pgid=,sid="};
    EXPECT_TRUE(single || listing) << ::testing::PrintToString(args);
  }
}

base::Result<PsOutput> psFails(std::string stderrText) {
  return PsOutput{1, "", std::move(stderrText)};
}

TEST(StopTest, UnreadableLeaderIsNotSignalled) {
  auto table = std::make_shared<testing_support::ScriptedTable>();
  std::unique_ptr<OwnedProcess> process = mustStart(sleeper(), supervisedBy(table));
  ASSERT_NE(process, nullptr);
  int pid = process->LeaderIdentity().PID;
  table->SetScript(testing_support::answerFor("lstart=", pid, psFails("ps: cannot read /proc")));
  EXPECT_TRUE(base::Is(process->Stop(kGrace), ErrIdentityUnknown));
  EXPECT_TRUE(base::Is(process->Interrupt(), ErrIdentityUnknown));
  EXPECT_TRUE(base::Is(process->Close(), ErrIdentityUnknown));
  EXPECT_TRUE(running(pid));
  table->SetScript(nullptr);
  EXPECT_EQ(process->Close().message(), "");
}

TEST(StopTest, ReusedLeaderIdIsNeverSignalled) {
  auto table = std::make_shared<testing_support::ScriptedTable>();
  std::unique_ptr<OwnedProcess> process = mustStart(sleeper(), supervisedBy(table));
  ASSERT_NE(process, nullptr);
  int pid = process->LeaderIdentity().PID;
  table->SetScript(
      testing_support::answerFor("lstart=", pid, PsOutput{0, "Thu Jan  1 00:00:00 1970\n", ""}));
  // The table calls the leader gone, but our own child still runs: the stop says so
  // once its bound for the child's exit has passed, and so does the close.
  base::Error stopped = process->Stop(kGrace);
  EXPECT_EQ(stopped.message(),
            "nativeproc: process ownership could not be confirmed: process still running after "
            "stop");
  base::Error closed = process->Close();
  EXPECT_TRUE(base::Is(closed, ErrIdentityMismatch) || base::Is(closed, ErrOwnershipUnconfirmed))
      << closed.message();
  EXPECT_TRUE(running(pid));
  table->SetScript(nullptr);
  EXPECT_EQ(process->Close().message(), "");
  EXPECT_FALSE(running(pid));
}

TEST(StopTest, UnlistableTableFailsTheStop) {
  auto table = std::make_shared<testing_support::ScriptedTable>();
  std::unique_ptr<OwnedProcess> process = mustStart(sleeper(), supervisedBy(table));
  ASSERT_NE(process, nullptr);
  table->SetScript(testing_support::answerFor("pid=,pgid=,sid=", 0, psFails("ps: no /proc")));
  base::Error err = process->Stop(kGrace);
  EXPECT_TRUE(base::Is(err, ErrOwnershipUnconfirmed));
  EXPECT_EQ(err.message(),
            "nativeproc: process ownership could not be confirmed: enumerate process group: ps "
            "-eo pid=,pgid=,sid=: exit status 1: ps: no /proc");
  EXPECT_TRUE(running(process->LeaderIdentity().PID));
  table->SetScript(nullptr);
  EXPECT_EQ(process->Close().message(), "");
}

TEST(StopTest, UnconfirmedStartOnlyReapsTheChild) {
  auto table = std::make_shared<testing_support::ScriptedTable>();
  table->SetScript(
      [](const std::vector<std::string>& args) -> std::optional<base::Result<PsOutput>> {
        if (args[1] == "lstart=") return base::Fail(base::New("ps is broken"));
        return std::nullopt;
      });
  base::Result<std::unique_ptr<OwnedProcess>> process = Start(shell("exit 0"), supervisedBy(table));
  ASSERT_FALSE(process.has_value());
  const auto* ownership = base::As<OwnershipError>(process.error());
  ASSERT_NE(ownership, nullptr);
  EXPECT_TRUE(base::Is(process.error(), ErrOwnershipUnconfirmed));
  EXPECT_EQ(process.error().message(),
            "nativeproc: process ownership could not be confirmed: after start: ps is broken");
  EXPECT_TRUE(
      ownership->Reaped().WaitUntil(std::chrono::steady_clock::now() + testing_support::kGenerous));
}

TEST(StopTest, ConcurrentStopsAndInterruptsAreSerialised) {
  std::unique_ptr<OwnedProcess> process =
      mustStart(shell("trap '' INT; echo ready; exec sleep 30"));
  ASSERT_NE(process, nullptr);
  readUntil(*process, "ready");
  std::vector<std::thread> callers;
  for (int i = 0; i < 3; ++i) {
    callers.emplace_back([&] { (void)process->Interrupt(); });
    callers.emplace_back([&] { EXPECT_EQ(process->Stop(kGrace).message(), ""); });
  }
  for (std::thread& caller : callers) caller.join();
  EXPECT_TRUE(process->Done().Fired());
  EXPECT_EQ(process->Close().message(), "");
}

}  // namespace
}  // namespace velmorrow::internal::nativeproc
