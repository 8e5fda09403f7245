/*
 * Checks procid, which reads the process table and process start times through the process-wide
 * procid::Ops() slots ProcessTable, StartTimeQuery and Kill. Processes parses rows of pid, parent
 * pid, group id, state and start-time words into Process records. It joins the start-time words
 * with single spaces behind a "ps:" prefix, so output with different spacing gives the same text.
 * StartTime validates the pid, checks the context, probes liveness with signal 0 through Kill, and
 * only then queries the start time. ProcidTest saves the table when built and restores it when
 * destroyed.
 */
#include "fw/procid/procid.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/concurrency/context.h"
#include "base/processes/spawn.h"
#include "base/system/os_error.h"
#include "fw/procid/operations.h"

namespace {

// Puts the process-wide slots back after a test replaced some of them.
class ProcidTest : public testing::Test {
 protected:
  ~ProcidTest() override { procid::Ops() = saved_; }

  void FeedTable(std::string output) {
    // Captures output by value, so the canned text stays valid for the rest of the test after the
    // argument is gone.
    procid::Ops().ProcessTable = [=](const base::Context&) -> base::Result<std::string> {
      return output;
    };
  }

 private:
  procid::Operations saved_ = procid::Ops();
};

// A context with no deadline or cancellation, shared by every test that needs no limit.
const base::Context kBackground = base::Context::Background();

TEST_F(ProcidTest, ReadsRowsInOrderAndJoinsStartTimeWords) {
  // Blank and white-space-only lines are skipped, and runs of spaces inside the start time
  // collapse, so "Jan  5" becomes "Jan 5".
  FeedTable(
      "    1     0     1 Ss   Mon Jan  5 09:08:07 2026\n"
      "\n"
      "   \t \n"
      "  812     1   812 Z+   Tue Feb 10  11:00:00   2026\n");
  base::Result<std::vector<procid::Process>> rows = procid::Processes(kBackground);
  ASSERT_TRUE(rows) << rows.error().message();
  std::vector<procid::Process> want = {
      {.PID = 1,
       .ParentPID = 0,
       .GroupID = 1,
       .State = "Ss",
       .StartTime = "ps:Mon Jan 5 09:08:07 2026"},
      {.PID = 812,
       .ParentPID = 1,
       .GroupID = 812,
       .State = "Z+",
       .StartTime = "ps:Tue Feb 10 11:00:00 2026"},
  };
  EXPECT_EQ(*rows, want);
}

TEST_F(ProcidTest, EmptyTableHasNoRows) {
  // Empty output gives an empty list, not an error.
  FeedTable("");
  base::Result<std::vector<procid::Process>> rows = procid::Processes(kBackground);
  ASSERT_TRUE(rows) << rows.error().message();
  EXPECT_TRUE(rows->empty());
}

// One row that cannot be read fails nothing: it stands in the table unreadable, with
// its pid when that reads, between the rows around it.
TEST_F(ProcidTest, AnUnreadableRowKeepsOnlyItsPID) {
  struct Case {
    const char* name;
    std::string row;
    int pid;
  };
  // A pid that does not parse, such as x12 or 99999999999 (beyond int), is recorded as 0. A group
  // of 4294967295 is also beyond int, so that row is unreadable while its pid 11206 is kept.
  const Case cases[] = {
      {"GroupOfAProcessBeingReaped", "11206     0 4294967295 X+ Mon Dec 14 10:35:22 2026", 11206},
      {"TooFewWords", "12 1 12 S", 12},
      {"NonNumericPID", "x12 1 12 S Mon Jan 5 09:08:07 2026", 0},
      {"NonNumericParent", "12 one 12 S Mon Jan 5 09:08:07 2026", 12},
      {"NonNumericGroup", "12 1 abc S Mon Jan 5 09:08:07 2026", 12},
      {"SignsBothWays", "12 1 +-12 S Mon Jan 5 09:08:07 2026", 12},
      {"OutOfRange", "99999999999 1 12 S Mon Jan 5 09:08:07 2026", 0},
  };
  const procid::Process first{.PID = 1,
                              .ParentPID = 0,
                              .GroupID = 1,
                              .State = "Ss",
                              .StartTime = "ps:Mon Jan 5 09:08:07 2026"};
  const procid::Process last{.PID = 30,
                             .ParentPID = 1,
                             .GroupID = 30,
                             .State = "S",
                             .StartTime = "ps:Mon Jan 5 09:08:08 2026"};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FeedTable("1 0 1 Ss Mon Jan 5 09:08:07 2026\n" + c.row +
              "\n30 1 30 S Mon Jan 5 09:08:08 2026\n");
    base::Result<std::vector<procid::Process>> rows = procid::Processes(kBackground);
    ASSERT_TRUE(rows) << rows.error().message();
    EXPECT_EQ(*rows,
              (std::vector<procid::Process>{first, {.PID = c.pid, .Readable = false}, last}));
  }
}

TEST_F(ProcidTest, SignedIDsReadAsIntegers) {
  // One leading sign is accepted on an id, so +12 reads as 12 and -1 stays -1.
  FeedTable("+12 -1 12 S Mon Jan 5 09:08:07 2026\n");
  base::Result<std::vector<procid::Process>> rows = procid::Processes(kBackground);
  ASSERT_TRUE(rows) << rows.error().message();
  ASSERT_EQ(rows->size(), 1u);
  EXPECT_EQ((*rows)[0].PID, 12);
  EXPECT_EQ((*rows)[0].ParentPID, -1);
}

TEST_F(ProcidTest, AFailedPsRunIsWrapped) {
  procid::Ops().ProcessTable = [](const base::Context&) -> base::Result<std::string> {
    return base::Fail(base::New("exit status 1"));
  };
  base::Result<std::vector<procid::Process>> rows = procid::Processes(kBackground);
  ASSERT_FALSE(rows);
  // The ps error is prefixed with "read process table: ".
  EXPECT_EQ(rows.error().message(), "read process table: exit status 1");
}

TEST_F(ProcidTest, TheTableRunsUnderADeadline) {
  bool sawDeadline = false;
  procid::Ops().ProcessTable = [&](const base::Context& ctx) -> base::Result<std::string> {
    // Processes attaches a deadline of its own even though the caller's context has none.
    sawDeadline = ctx.Deadline().has_value();
    return std::string();
  };
  ASSERT_TRUE(procid::Processes(kBackground));
  EXPECT_TRUE(sawDeadline);
}

TEST_F(ProcidTest, OwnRowMatchesTheRealProcessTable) {
  // Runs the real ps. The test's own row must appear exactly once, with a start time equal to
  // StartTime's answer, which ties both readers to the same format.
  base::Result<std::vector<procid::Process>> rows = procid::Processes(kBackground);
  ASSERT_TRUE(rows) << rows.error().message();
  base::Result<std::string> own = procid::StartTime(kBackground, ::getpid());
  ASSERT_TRUE(own) << own.error().message();
  int found = 0;
  for (const procid::Process& row : *rows) {
    if (row.PID != ::getpid()) continue;
    ++found;
    EXPECT_EQ(row.ParentPID, ::getppid());
    EXPECT_EQ(row.GroupID, ::getpgrp());
    EXPECT_EQ(row.StartTime, *own);
    EXPECT_FALSE(row.State.empty());
  }
  EXPECT_EQ(found, 1);
  EXPECT_EQ(own->rfind("ps:", 0), 0u);
  // No double space remains once the words are joined.
  EXPECT_EQ(own->find("  "), std::string::npos);
}

TEST_F(ProcidTest, StartTimeJoinsTheQueryWords) {
  procid::Ops().StartTimeQuery = [](const base::Context&, int) -> base::Result<std::string> {
    return std::string("  Mon Jan  5 09:08:07 2026\n");
  };
  base::Result<std::string> start = procid::StartTime(kBackground, ::getpid());
  ASSERT_TRUE(start) << start.error().message();
  EXPECT_EQ(*start, "ps:Mon Jan 5 09:08:07 2026");
}

TEST_F(ProcidTest, StartTimeFailures) {
  // Zero and negative pids such as -4 are rejected before anything is run.
  EXPECT_EQ(procid::StartTime(kBackground, 0).error().message(), "invalid pid 0");
  EXPECT_EQ(procid::StartTime(kBackground, -4).error().message(), "invalid pid -4");

  auto [ctx, cancel] = base::WithCancel(kBackground);
  cancel();
  // A context canceled beforehand fails with ErrCanceled.
  EXPECT_TRUE(base::Is(procid::StartTime(ctx, ::getpid()).error(), base::ErrCanceled));

  procid::Ops().StartTimeQuery = [](const base::Context&, int) -> base::Result<std::string> {
    return std::string(" \n");
  };
  // A blank query result is an error that names the pid.
  EXPECT_EQ(procid::StartTime(kBackground, ::getpid()).error().message(),
            "missing process start time for pid " + std::to_string(::getpid()));

  procid::Ops().StartTimeQuery = [](const base::Context&, int) -> base::Result<std::string> {
    return base::Fail(base::New("exit status 1"));
  };
  // A query error is returned without a prefix.
  EXPECT_EQ(procid::StartTime(kBackground, ::getpid()).error().message(), "exit status 1");

  procid::Ops().Kill = [](int, int) { return base::ErrnoError("kill", EINVAL); };
  // The EINVAL from Kill comes back as the error.
  EXPECT_TRUE(base::IsErrno(procid::StartTime(kBackground, ::getpid()).error(), EINVAL));
}

TEST_F(ProcidTest, AnExitedProcessIsNotLive) {
  base::SpawnRequest request;
  request.Argv = {"true"};
  base::Result<pid_t> pid = base::Spawn(request);
  ASSERT_TRUE(pid) << pid.error().message();
  int status = 0;
  // Reaping the child with waitpid first ensures the pid no longer names a live process, not even
  // a zombie, when StartTime probes it.
  ASSERT_EQ(::waitpid(*pid, &status, 0), *pid);
  base::Result<std::string> start = procid::StartTime(kBackground, *pid);
  ASSERT_FALSE(start);
  EXPECT_TRUE(base::Is(start.error(), procid::ErrProcessNotLive));
  EXPECT_EQ(start.error().message(), "procid: process is not live");
}

TEST_F(ProcidTest, AProcessOfAnotherUserIsLive) {
  // Signal 0 answers EPERM for someone else's process; it exists, so ps is asked.
  procid::Ops().Kill = [](int, int) { return base::ErrnoError("kill", EPERM); };
  // Pid 1 is the init process, present on a running Unix system. With EPERM counted as live, the
  // real start-time query then answers.
  base::Result<std::string> start = procid::StartTime(kBackground, 1);
  ASSERT_TRUE(start) << start.error().message();
  EXPECT_EQ(start->rfind("ps:", 0), 0u);
}

}  // namespace
