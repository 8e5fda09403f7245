// The workspace synchronisation's cross-process lock on a real file: its holder record,
// waiting for a holder in this process and in a child process, and the call's own end.
#include <unistd.h>

#include <filesystem>
#include <future>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "base/concurrency/clock.h"
#include "base/concurrency/context.h"
#include "base/system/environment.h"
#include "mcpserve/skills/workspace_sync_lock.h"
#include "support/files.h"
#include "support/process_under_test.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;

// Locks the file named by its argument, writes its record, says "locked" and holds the
// lock until its input ends.
constexpr const char* kHolderScript = R"(
import fcntl, os, sys
f = open(sys.argv[1], "r+")
fcntl.flock(f, fcntl.LOCK_EX)
f.write("pid=%d\n" % os.getpid())
f.flush()
print("locked", flush=True)
sys.stdin.read()
)";

// Fixture for the lock tests: each test gets a fresh temporary folder and a manual clock, so the
// lock's waits move only when a test advances time.
class WorkspaceSyncLockTest : public testing::Test {
 protected:
  // The "runtime" folder does not exist beforehand, so Acquire is expected to make it (mode 0700,
  // checked below) as well as the lock file.
  std::string path() const { return (dir_.path() / "runtime/.workspace-sync.lock").string(); }
  // Acquire on another thread, as a second tool call would.
  std::future<base::Result<mcpserve::WorkspaceSyncLock>> acquireLater(base::Context ctx) {
    // std::launch::async forces a separate thread, so this call really waits while the test thread
    // goes on.
    return std::async(std::launch::async, [this, ctx] {
      return mcpserve::WorkspaceSyncLock::Acquire(ctx, clock_, path());
    });
  }

  testsupport::TempDir dir_;
  // Sleeps on this clock return only when Advance passes their deadline, which keeps timeouts and
  // poll intervals instant and deterministic.
  base::ManualClock clock_;
};

TEST_F(WorkspaceSyncLockTest, HolderRecordWhileHeldAndEmptyAfter) {
  {
    // Held only inside this block, so the check after the closing brace sees the file as the
    // released lock leaves it.
    auto lock = mcpserve::WorkspaceSyncLock::Acquire(base::Context::Background(), clock_, path());
    ASSERT_TRUE(lock) << lock.error().message();
    EXPECT_EQ(testsupport::ReadFileText(path()), "pid=" + std::to_string(::getpid()) + "\n");
    EXPECT_EQ(testsupport::ModeOf(path()), 0600u);
    EXPECT_EQ(testsupport::ModeOf(dir_.path() / "runtime"), 0700u);
  }
  EXPECT_EQ(testsupport::ReadFileText(path()), "") << "the file stays, naming nobody";
}

TEST_F(WorkspaceSyncLockTest, SecondCallInThisProcessWaitsForTheFirst) {
  // Wrapped in optional so reset() releases the first lock at a chosen moment while the second
  // call waits.
  std::optional<base::Result<mcpserve::WorkspaceSyncLock>> first(
      mcpserve::WorkspaceSyncLock::Acquire(base::Context::Background(), clock_, path()));
  ASSERT_TRUE(*first);
  auto second = acquireLater(base::Context::Background());
  // Waits until the second call is sleeping between polls; releasing earlier would let it take the
  // lock without ever waiting.
  clock_.WaitForSleepers(1);
  first.reset();
  // One poll interval wakes the sleeper to retry, and it now finds the lock free.
  clock_.Advance(mcpserve::kWorkspaceSyncLockPollInterval);
  auto taken = second.get();
  ASSERT_TRUE(taken) << taken.error().message();
}

TEST_F(WorkspaceSyncLockTest, HolderInAnotherProcessTimesOutWithItsPid) {
  fs::create_directories(fs::path(path()).parent_path());
  // The holder script opens the file with "r+", which fails on a missing file, so it is made
  // first.
  testsupport::WriteFileText(path(), "");
  testsupport::ProcessUnderTest holder({"python3", "-c", kHolderScript, path()},
                                       base::ProcessEnvironment());
  // The "locked" line means the child already holds the flock and has written its pid record.
  ASSERT_EQ(holder.NextLine(), "locked");
  auto waiting = acquireLater(base::Context::Background());
  clock_.WaitForSleepers(1);
  clock_.Advance(mcpserve::kWorkspaceSyncLockTimeout);
  auto timedOut = waiting.get();
  ASSERT_FALSE(timedOut);
  EXPECT_EQ(timedOut.error().message(), "workspace sync lock timed out after 3m0s: " + path() +
                                            " (holder PID " + std::to_string(holder.pid()) + ")");
  // Closing its input ends the script's read, so it exits 0 and its lock goes with it.
  holder.EndInput();
  EXPECT_EQ(holder.Wait(), 0);
}

TEST_F(WorkspaceSyncLockTest, TheCallsEndEndsTheWait) {
  auto first = mcpserve::WorkspaceSyncLock::Acquire(base::Context::Background(), clock_, path());
  ASSERT_TRUE(first);
  auto [ctx, cancel] = base::Scoped(base::WithCancel(base::Context::Background()));
  auto waiting = acquireLater(ctx);
  clock_.WaitForSleepers(1);
  // No clock advance here: cancelling alone must wake the sleeping call and end it with the
  // context's error.
  cancel.Cancel();
  auto ended = waiting.get();
  ASSERT_FALSE(ended);
  EXPECT_EQ(ended.error().message(), "context canceled");
}

TEST_F(WorkspaceSyncLockTest, LinkedLockFileRefused) {
  fs::create_directories(dir_.path() / "runtime");
  // The link's target does not exist; the last check shows refusing the link also keeps it from
  // being created.
  fs::create_symlink(dir_.path() / "elsewhere", path());
  auto lock = mcpserve::WorkspaceSyncLock::Acquire(base::Context::Background(), clock_, path());
  ASSERT_FALSE(lock);
  EXPECT_EQ(lock.error().message(), "refusing to mutate symlink: " + path());
  EXPECT_FALSE(fs::exists(dir_.path() / "elsewhere"));
}

TEST(WorkspaceSyncLockHolderTest, FirstPidLineWithANumber) {
  // Rows show the parse: the first line starting exactly "pid=" whose value, trimmed of blanks and
  // "\r", is an unsigned number gives "PID n"; otherwise "PID unavailable".
  struct Case {
    const char* name;
    const char* content;
    const char* want;
  } cases[] = {
      {"Record", "pid=42\n", "PID 42"},
      {"BlanksAroundTheNumber", "pid= 42 \r\n", "PID 42"},
      {"FirstValidLineWins", "x\npid=abc\npid=7\npid=8\n", "PID 7"},
      {"Empty", "", "PID unavailable"},
      {"SignedIsNoPid", "pid=-3\n", "PID unavailable"},
      {"IndentedKeyIsNoPid", " pid=3\n", "PID unavailable"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(mcpserve::workspaceSyncLockHolder(c.content), c.want);
  }
}

}  // namespace
