/*
 * Tests nativeOwnership, which keeps the worker's owned groups in a JSON manifest named after the
 * worker PID under a state directory and refreshes it from a background thread driven by a clock.
 * FakeTable stands in for ps and for the has-a-child check and counts both, so a test can see when
 * a refresh skipped the table. ManualClock moves the refresher by hand, and LogCapture counts log
 * lines. Construction reads the table once for the worker's identity and then runs a first
 * refresh. Refresh, Record and finish read the table again under the rules pinned here, and finish
 * writes the final manifest with the shutdown flags.
 */
#include "cmd/quorbel-worker-next/ownership/native_ownership.h"

#include <sys/stat.h>
#include <unistd.h>

#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/concurrency/clock.h"
#include "base/processes/child_starts.h"
#include "cmd/quorbel-worker-next/ownership/ownership_guard.h"
#include "fw/procid/operations.h"
#include "store/validation.h"
#include "support/fake_agent.h"
#include "support/files.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"
#include "workercore/errors.h"

namespace {

namespace fs = std::filesystem;

constexpr int kWorker = 100;
// The exact string expected as worker_pid_start_time in every manifest built from kWorkerRow or
// the FakeTable default row.
const std::string kWorkerStart = "ps:Sun Jan 4 08:00:00 2026";

// The worker's own row, its parent being init.
const procid::Process kWorkerRow{
    .PID = kWorker, .ParentPID = 1, .GroupID = kWorker, .State = "S", .StartTime = kWorkerStart};

// Start times are unique per PID and stable, so a later table still identifies a recorded member.
procid::Process row(int pid, int parent, int group) {
  return {.PID = pid,
          .ParentPID = parent,
          .GroupID = group,
          .State = "S",
          .StartTime = "ps:start-" + std::to_string(pid)};
}

// A process table the test edits; counts its reads. Safe from any thread.
class FakeTable {
 public:
  // Seeds the worker's own row, because construction fails unless the table holds the worker with
  // a nonblank start time.
  FakeTable() {
    Set({{.PID = kWorker,
          .ParentPID = 1,
          .GroupID = kWorker,
          .State = "Ss",
          .StartTime = kWorkerStart}});
  }
  void Set(std::vector<procid::Process> rows) {
    std::lock_guard lock(mu_);
    rows_ = std::move(rows);
    // Set clears a pending failure; Add does not, so a failing table stays failing until the next
    // Set.
    failure_ = nullptr;
  }
  void Add(procid::Process process) {
    std::lock_guard lock(mu_);
    rows_.push_back(std::move(process));
  }
  void Fail(std::string text) {
    std::lock_guard lock(mu_);
    // From now on every read returns this error.
    failure_ = base::New(std::move(text));
  }
  // Read under the mutex because the refresher thread reads the table concurrently.
  int Reads() const { return counted(reads_); }
  // Blocks until the table was read `count` times in all.
  void WaitForReads(int count) const { waitFor(reads_, count); }
  // The worker's children are what the rows say, unless told it has none.
  void SetChildless(bool childless) {
    std::lock_guard lock(mu_);
    childless_ = childless;
  }
  // How many times the maintainer asked whether the worker has a child: once per
  // look at a worker without groups.
  int Looks() const { return counted(looks_); }
  // Blocks like WaitForReads, but on the count of has-a-child checks.
  void WaitForLooks(int count) const { waitFor(looks_, count); }
  // The lambda captures this, so the FakeTable must outlive every ownership holding it; the
  // fixture member does, because test bodies release their ownership first.
  std::function<bool()> Children() {
    return [this] {
      std::lock_guard lock(mu_);
      ++looks_;
      counted_.notify_all();
      // Reports a child unless SetChildless(true); the rows themselves are not consulted.
      return !childless_;
    };
  }
  // Each call counts a read and wakes waiters before it fails or returns, so WaitForReads also
  // sees failed reads.
  cmd::ProcessTableFunc Func() {
    return [this](const base::Context&) -> base::Result<std::vector<procid::Process>> {
      std::lock_guard lock(mu_);
      ++reads_;
      counted_.notify_all();
      if (failure_) return base::Fail(failure_);
      // Returns a copy, so later edits of the rows do not change a table already handed out.
      return rows_;
    };
  }

 private:
  int counted(const int& counter) const {
    std::lock_guard lock(mu_);
    return counter;
  }
  // The predicate is rechecked on each notify, so a wait for a count already reached returns at
  // once.
  void waitFor(const int& counter, int count) const {
    std::unique_lock lock(mu_);
    counted_.wait(lock, [&] { return counter >= count; });
  }

  mutable std::mutex mu_;
  // Shared by both counters; waiters only check their own counter in the predicate.
  mutable std::condition_variable counted_;  // Notified when reads_ or looks_ grows.
  std::vector<procid::Process> rows_;
  // Empty means reads succeed; set by Fail and cleared by Set.
  base::Error failure_;
  int reads_ = 0;
  int looks_ = 0;
  bool childless_ = false;
};

class NativeOwnershipTest : public testing::Test {
 protected:
  // The manual clock makes the background refresher wait until a test advances it; the interval
  // between its looks is one second.
  std::shared_ptr<cmd::nativeOwnership> Start() {
    auto ownership = cmd::newNativeOwnership(stateDir_.string(), kWorker,
                                             {.Processes = table_.Func(),
                                              .HasChildren = table_.Children(),
                                              .Clock = &clock_,
                                              .Interval = std::chrono::seconds(1)});
    EXPECT_TRUE(ownership) << ownership.error().message();
    // On failure the EXPECT has already reported, and callers ASSERT on the null pointer.
    return ownership ? *ownership : nullptr;
  }
  // The file name carries kWorker, the PID passed to newNativeOwnership.
  fs::path manifestPath() const { return stateDir_ / "native-ownership-100.json"; }
  std::string manifest() const { return testsupport::ReadFileText(manifestPath()).value_or(""); }
  // A rewrite replaces the file, so a new inode means the manifest was written again; 0 marks a
  // missing file.
  ino_t inode() const {
    struct stat status {};
    return ::stat(manifestPath().c_str(), &status) == 0 ? status.st_ino : 0;
  }

  testsupport::TempDir temp_;
  // Initialised from temp_, which must therefore be declared before it.
  fs::path stateDir_ = temp_.path() / "state";
  FakeTable table_;
  base::ManualClock clock_;
  testsupport::LogCapture log_;
};

// Keys sort alphabetically; the shutdown flag sets shutdown_complete and shutdown_requested
// together, which holds when finish finds no groups.
std::string emptyManifest(bool shutdown) {
  std::string flag = shutdown ? "true" : "false";
  return "{\n"
         "  \"groups\": [],\n"
         "  \"schema_version\": 2,\n"
         "  \"shutdown_complete\": " +
         flag +
         ",\n"
         "  \"shutdown_errors\": [],\n"
         "  \"shutdown_requested\": " +
         flag +
         ",\n"
         "  \"worker_job_name\": \"\",\n"
         "  \"worker_pid\": 100,\n"
         "  \"worker_pid_start_time\": \"ps:Sun Jan 4 08:00:00 2026\"\n"
         "}\n";
}

// A blank or whitespace-only directory yields success with a null ownership, and the table is
// never read.
TEST_F(NativeOwnershipTest, BlankStateDirectoryMeansNoManifest) {
  for (const char* dir : {"", " \t\n"}) {
    SCOPED_TRACE(dir);
    auto ownership = cmd::startNativeOwnership(
        dir, {.Processes = table_.Func(), .HasChildren = table_.Children()});
    ASSERT_TRUE(ownership) << ownership.error().message();
    EXPECT_EQ(*ownership, nullptr);
  }
  EXPECT_EQ(table_.Reads(), 0);
}

TEST_F(NativeOwnershipTest, StartFailures) {
  // The error from the table read is wrapped with a native-ownership prefix.
  table_.Fail("boom");
  auto failed = cmd::newNativeOwnership(
      stateDir_.string(), kWorker, {.Processes = table_.Func(), .HasChildren = table_.Children()});
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "read process table for native ownership: boom");

  // The table lacks the worker's PID, so no identity can be read.
  table_.Set({row(1, 0, 1)});
  auto missing = cmd::newNativeOwnership(
      stateDir_.string(), kWorker, {.Processes = table_.Func(), .HasChildren = table_.Children()});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "read Worker process identity for native ownership");

  table_.Set({{.PID = kWorker, .ParentPID = 1, .GroupID = kWorker, .State = "S", .StartTime = ""}});
  auto blank = cmd::newNativeOwnership(
      stateDir_.string(), kWorker, {.Processes = table_.Func(), .HasChildren = table_.Children()});
  ASSERT_FALSE(blank);
  EXPECT_EQ(blank.error().message(), "read Worker process identity for native ownership");
  // A blank start time fails before anything is created on disk: the state directory still does
  // not exist.
  EXPECT_FALSE(fs::exists(stateDir_));

  table_.Set({kWorkerRow});
  // A regular file at the state-directory path makes publishing fail; rfind at 0 checks only the
  // error's prefix.
  testsupport::WriteFileText(temp_.path() / "plain", "x");
  auto unwritable =
      cmd::newNativeOwnership((temp_.path() / "plain").string(), kWorker,
                              {.Processes = table_.Func(), .HasChildren = table_.Children()});
  ASSERT_FALSE(unwritable);
  EXPECT_EQ(unwritable.error().message().rfind("publish native ownership manifest: ", 0), 0u);
}

TEST_F(NativeOwnershipTest, WithoutAgentsTheManifestIsEmptyAndEndsComplete) {
  auto ownership = Start();
  ASSERT_TRUE(ownership);
  EXPECT_EQ(ownership->Path(), manifestPath().string());
  EXPECT_EQ(manifest(), emptyManifest(/*shutdown=*/false));
  // The manifest is private to its owner, and the state directory is created owner-only.
  EXPECT_EQ(testsupport::ModeOf(manifestPath()), 0600u);
  EXPECT_EQ(testsupport::ModeOf(stateDir_), 0700u);
  ownership->finish();
  EXPECT_EQ(manifest(), emptyManifest(/*shutdown=*/true));
  // finish is idempotent; a second call leaves the completed manifest unchanged.
  ownership->finish();  // A second finish does nothing.
  EXPECT_EQ(manifest(), emptyManifest(/*shutdown=*/true));
}

TEST_F(NativeOwnershipTest, RewritesOnlyOnChange) {
  auto ownership = Start();
  ASSERT_TRUE(ownership);
  ino_t first = inode();
  // Refreshes over an unchanged table keep the same inode, so nothing is rewritten.
  ASSERT_FALSE(ownership->refresh(base::Context::Background(), false));
  ASSERT_FALSE(ownership->refresh(base::Context::Background(), false));
  EXPECT_EQ(inode(), first);

  table_.Add(row(200, kWorker, 200));
  ASSERT_FALSE(ownership->refresh(base::Context::Background(), false));
  ino_t second = inode();
  EXPECT_NE(second, first);
  EXPECT_NE(manifest().find("\"group_id\": 200"), std::string::npos);
  ASSERT_FALSE(ownership->refresh(base::Context::Background(), false));
  EXPECT_EQ(inode(), second);
  // The replacement leaves no stray files: only the manifest is in the directory.
  EXPECT_EQ(testsupport::DirEntries(stateDir_),
            std::vector<std::string>{"native-ownership-100.json"});
}

// Groups are found among the worker's children: a worker with none and no recorded
// group has nothing the table could show, and reads none.
TEST_F(NativeOwnershipTest, TheTableIsReadOnlyWhileThereIsAChildOrARecordedGroup) {
  table_.SetChildless(true);
  auto ownership = Start();
  ASSERT_TRUE(ownership);
  // The one read made at construction, to identify the worker.
  const int identityRead = 1;
  // With no child and no recorded group, the refresh reads no table.
  ASSERT_FALSE(ownership->refresh(base::Context::Background(), false));
  EXPECT_EQ(table_.Reads(), identityRead);
  EXPECT_EQ(manifest(), emptyManifest(/*shutdown=*/false));

  table_.SetChildless(false);
  table_.Add(row(200, kWorker, 200));
  ASSERT_FALSE(ownership->refresh(base::Context::Background(), false));
  EXPECT_EQ(table_.Reads(), identityRead + 1);
  // The leader left the worker, but its group lives on and is still read.
  table_.SetChildless(true);
  // The worker has no child now, but recorded group 200 still forces a read.
  table_.Set({kWorkerRow, row(200, 1, 200)});
  ASSERT_FALSE(ownership->refresh(base::Context::Background(), false));
  EXPECT_EQ(table_.Reads(), identityRead + 2);
  EXPECT_NE(manifest().find("\"group_id\": 200"), std::string::npos);
  ownership->finish();
  // finish reads the table once more; group 200 still lives, so shutdown_complete stays false.
  EXPECT_EQ(table_.Reads(), identityRead + 3);
  EXPECT_NE(manifest().find("\"shutdown_complete\": false"), std::string::npos);
}

TEST_F(NativeOwnershipTest, UnidentifiedGroupIsKeptAndReported) {
  table_.Add(row(200, kWorker, 200));
  auto ownership = Start();
  ASSERT_TRUE(ownership);
  // The leader is gone; only a process the manifest never recorded lives in its group.
  table_.Set({kWorkerRow, row(260, 1, 200)});
  // The unrecorded 260 cannot identify group 200, so the old record stays and an error joins
  // shutdown_errors.
  ASSERT_FALSE(ownership->refresh(base::Context::Background(), false));
  std::string text = manifest();
  EXPECT_NE(text.find("\"pid\": 200"), std::string::npos);
  EXPECT_EQ(text.find("\"pid\": 260"), std::string::npos);
  EXPECT_NE(text.find("\"native process group 200 has no recorded process left to identify it\""),
            std::string::npos);
  ownership->finish();
  text = manifest();
  EXPECT_NE(text.find("\"shutdown_requested\": true"), std::string::npos);
  // Shutdown is requested, but a kept group means it cannot be complete.
  EXPECT_NE(text.find("\"shutdown_complete\": false"), std::string::npos);
}

TEST_F(NativeOwnershipTest, FinalManifestWithoutATableKeepsThePreviousGroups) {
  table_.Add(row(200, kWorker, 200));
  auto ownership = Start();
  ASSERT_TRUE(ownership);
  // The final refresh will fail, so finish must fall back on what the manifest already holds.
  table_.Fail("ps is gone");
  ownership->finish();
  EXPECT_EQ(manifest(),
            "{\n"
            "  \"groups\": [\n"
            "    {\n"
            "      \"pid\": 200,\n"
            "      \"pid_start_time\": \"ps:start-200\",\n"
            "      \"group_id\": 200,\n"
            "      \"platform\": \"posix\",\n"
            "      \"members\": [\n"
            "        {\n"
            "          \"pid\": 200,\n"
            "          \"pid_start_time\": \"ps:start-200\"\n"
            "        }\n"
            "      ]\n"
            "    }\n"
            "  ],\n"
            "  \"schema_version\": 2,\n"
            "  \"shutdown_complete\": false,\n"
            "  \"shutdown_errors\": [\n"
            "    \"native process table could not be read\"\n"
            "  ],\n"
            "  \"shutdown_requested\": true,\n"
            "  \"worker_job_name\": \"\",\n"
            "  \"worker_pid\": 100,\n"
            "  \"worker_pid_start_time\": \"ps:Sun Jan 4 08:00:00 2026\"\n"
            "}\n");
  // The failure is logged once, under the final-manifest prefix.
  EXPECT_EQ(log_.Count("quorbel-worker: final native ownership manifest: read process table: "
                       "ps is gone"),
            1);
  // The failure also stays on the ownership after finish.
  EXPECT_EQ(ownership->Failure().message(), "read process table: ps is gone");
}

TEST_F(NativeOwnershipTest, FailedTableReadWritesNothingAndGuardsOpens) {
  auto ownership = Start();
  ASSERT_TRUE(ownership);
  auto agents = std::make_shared<testsupport::FakeAgentFactory>();
  // Opens through the guard reach the fake factory only while the manifest is current.
  cmd::ownershipGuardedAgents guarded(agents, ownership);
  workercore::Turn turn;
  turn.SessionID = "s1";
  ASSERT_TRUE(guarded.Open(base::Context::Background(), turn));

  table_.Fail("boom");
  base::Error err = ownership->refresh(base::Context::Background(), false);
  EXPECT_EQ(err.message(), "read process table: boom");
  // A failed read leaves the last good manifest in place.
  EXPECT_EQ(manifest(), emptyManifest(false));
  auto refused = guarded.Open(base::Context::Background(), turn);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(base::Is(refused.error(), workercore::ErrAgentSetupRejected));
  EXPECT_EQ(refused.error().message(),
            "agent setup rejected before native start\n"
            "native ownership manifest is not current: read process table: boom");
  // The refused open never reached the factory: it still holds only the first turn.
  EXPECT_EQ(agents->Turns().size(), 1u);

  table_.Set({kWorkerRow});
  // One successful refresh clears the failure, and opens pass again.
  ASSERT_FALSE(ownership->refresh(base::Context::Background(), false));
  ASSERT_TRUE(guarded.Open(base::Context::Background(), turn));
  EXPECT_EQ(agents->Turns().size(), 2u);
}

TEST_F(NativeOwnershipTest, RefusesALinkedManifestUntilItIsFixed) {
  auto ownership = Start();
  ASSERT_TRUE(ownership);
  auto agents = std::make_shared<testsupport::FakeAgentFactory>();
  cmd::ownershipGuardedAgents guarded(agents, ownership);
  struct Case {
    const char* name;
    std::function<void()> spoil;
    std::function<void()> mend;
    const char* branch;
  };
  const fs::path other = temp_.path() / "other";
  // Each case spoils the manifest path, and mend restores it; branch names the validation code the
  // refresh error must carry.
  const Case cases[] = {
      {"SymbolicLink",
       [&] {
         testsupport::WriteFileText(other, "keep");
         fs::remove(manifestPath());
         fs::create_symlink(other, manifestPath());
       },
       [&] { fs::remove(manifestPath()); }, "posix_destination_symlink"},
      {"MultiplyLinked", [&] { fs::create_hard_link(manifestPath(), other); },
       [&] { fs::remove(other); }, "posix_destination_links"},
  };
  int pid = 200;
  // other is removed first, so each case starts without the file the previous one made.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(other);
    c.spoil();
    table_.Add(row(pid, kWorker, pid));  // A change, so the refresh must write.
    base::Error err = ownership->refresh(base::Context::Background(), false);
    // Writing through a link is refused with that case's validation code, not silently followed.
    EXPECT_TRUE(base::Is(err, store::validationCode(c.branch))) << err.message();
    EXPECT_TRUE(base::Is(guarded.Open(base::Context::Background(), {}).error(),
                         workercore::ErrAgentSetupRejected));
    c.mend();
    // Once the path is mended, the pending change is written and the guard lets opens through
    // again.
    EXPECT_FALSE(ownership->refresh(base::Context::Background(), false));
    EXPECT_TRUE(guarded.Open(base::Context::Background(), {}));
    EXPECT_NE(manifest().find("\"group_id\": " + std::to_string(pid)), std::string::npos);
    ++pid;
  }
  // After the last mend, no file named other remains.
  EXPECT_EQ(testsupport::ReadFileText(other), std::nullopt);
}

TEST_F(NativeOwnershipTest, RefresherFollowsTheTableAndLogsARepeatedFailureOnce) {
  auto ownership = Start();
  ASSERT_TRUE(ownership);
  int reads = table_.Reads();
  // Advances one interval and waits until the refresher has made its next read, failed or not.
  auto tick = [&] {
    clock_.Advance(std::chrono::seconds(1));
    table_.WaitForReads(++reads);
  };
  table_.Add(row(200, kWorker, 200));
  tick();
  // The manifest is written by the refresh that read the table; finish-style joins
  // are not available mid-run, so wait for the next read, which comes after it.
  tick();
  EXPECT_NE(manifest().find("\"group_id\": 200"), std::string::npos);

  table_.Fail("boom");
  // Three failures in a row with the same text give one log line.
  for (int i = 0; i < 3; ++i) tick();
  table_.Fail("bang");
  tick();
  table_.Set({kWorkerRow});
  // A success in between ends the run, so the next boom is logged afresh: two boom lines in all.
  tick();
  table_.Fail("boom");
  tick();
  tick();
  ownership->finish();  // Joins the refresher: every log line is out.
  // Looking for the full prefix keeps the final-manifest line out of this count.
  EXPECT_EQ(log_.Count("quorbel-worker: native ownership manifest: read process table: boom"), 2);
  EXPECT_EQ(log_.Count("quorbel-worker: native ownership manifest: read process table: bang"), 1);
  EXPECT_EQ(log_.Count("final native ownership manifest: read process table: boom"), 1);
}

// A process being reaped anywhere on the machine prints its group as 4294967295: the
// worker starts all the same, and a row of one of its groups that cannot be read keeps
// the group until a table shows it gone.
TEST_F(NativeOwnershipTest, AnUnreadableRowStopsNothing) {
  procid::Operations saved = procid::Ops();
  // Raw ps output replaces the command itself, so the default parser handles the row whose group
  // cannot be read.
  procid::Ops().ProcessTable = [](const base::Context&) -> base::Result<std::string> {
    return std::string(
        "  100     1   100 Ss   Sun Jan  4 08:00:00 2026\n"
        "11206     0 4294967295 X+ Mon Dec 14 10:35:22 2026\n");
  };
  // No Processes is given, so the default reader goes through the replaced operation.
  auto started = cmd::newNativeOwnership(stateDir_.string(), kWorker,
                                         {.HasChildren = [] { return true; }, .Clock = &clock_});
  // finish runs before the operation is restored, so its final refresh also sees the fake output.
  if (started) (*started)->finish();
  // Restored before any ASSERT, so a failure here does not leave the fake in place for later
  // tests.
  procid::Ops() = saved;
  ASSERT_TRUE(started) << started.error().message();
  EXPECT_EQ(manifest(), emptyManifest(/*shutdown=*/true));

  table_.Add(row(200, kWorker, 200));
  auto ownership = Start();
  ASSERT_TRUE(ownership);
  // Unreadable rows carry only a PID; the refresh must neither fail nor report an error for them.
  table_.Set({kWorkerRow, {.PID = 200, .Readable = false}, {.PID = 11206, .Readable = false}});
  ASSERT_FALSE(ownership->refresh(base::Context::Background(), false));
  std::string text = manifest();
  // Group 200's only row cannot be read, so the group is kept as recorded.
  EXPECT_NE(text.find("\"group_id\": 200"), std::string::npos) << text;
  EXPECT_NE(text.find("\"shutdown_errors\": []"), std::string::npos) << text;
  table_.Set({kWorkerRow, {.PID = 11206, .Readable = false}});
  ASSERT_FALSE(ownership->refresh(base::Context::Background(), false));
  // Once the table no longer shows 200 at all, the group is dropped.
  EXPECT_EQ(manifest(), emptyManifest(/*shutdown=*/false));
}

// While the fingerprint stays what it was before the last table read, a refresh reads
// no table; a change, a failed refresh, a Record and the final refresh read it again.
TEST_F(NativeOwnershipTest, TheTableIsReadAgainOnlyWhenTheFingerprintMoves) {
  std::mutex mu;
  std::string print = "a";
  auto setPrint = [&](std::string text) {
    std::lock_guard lock(mu);
    print = std::move(text);
  };
  table_.Add(row(200, kWorker, 200));
  auto started = cmd::newNativeOwnership(
      stateDir_.string(), kWorker,
      {.Processes = table_.Func(),
       .HasChildren = table_.Children(),
       .Fingerprint = [&](int, const std::vector<cmd::ownedGroup>&,
                          const std::set<int>&) -> std::optional<std::string> {
         std::lock_guard lock(mu);
         return print;
       },
       .Clock = &clock_});
  ASSERT_TRUE(started) << started.error().message();
  std::shared_ptr<cmd::nativeOwnership> ownership = *started;
  const base::Context ctx = base::Context::Background();
  int reads = table_.Reads();  // The identity read and the first refresh's.
  // The identity read and the first refresh's read.
  EXPECT_EQ(reads, 2);
  for (int i = 0; i < 3; ++i) ASSERT_FALSE(ownership->refresh(ctx, false));
  EXPECT_EQ(table_.Reads(), reads);

  setPrint("b");
  table_.Add(row(210, 200, 200));
  ASSERT_FALSE(ownership->refresh(ctx, false));
  EXPECT_EQ(table_.Reads(), ++reads);
  EXPECT_NE(manifest().find("\"pid\": 210"), std::string::npos);
  ASSERT_FALSE(ownership->refresh(ctx, false));
  EXPECT_EQ(table_.Reads(), reads);

  setPrint("c");
  table_.Fail("boom");
  // A changed fingerprint forces a read, which fails.
  EXPECT_TRUE(ownership->refresh(ctx, false));
  table_.Set({kWorkerRow, row(200, kWorker, 200), row(210, 200, 200)});
  ASSERT_FALSE(ownership->refresh(ctx, false));  // Same fingerprint, but after a failure.
  // Two reads: the failed one, and one after it even though the fingerprint did not change.
  EXPECT_EQ(table_.Reads(), reads += 2);
  EXPECT_FALSE(ownership->Failure());

  table_.Add(row(300, kWorker, 300));
  // Record reads the table, and so does the refresh right after it: two reads.
  ASSERT_FALSE(ownership->Record(ctx, 300));
  ASSERT_FALSE(ownership->refresh(ctx, false));
  EXPECT_EQ(table_.Reads(), reads += 2);
  ASSERT_FALSE(ownership->refresh(ctx, false));
  EXPECT_EQ(table_.Reads(), reads);

  // However quiet, every 600th look reads the table.
  for (int i = 0; i < 598; ++i) ASSERT_FALSE(ownership->refresh(ctx, false));
  EXPECT_EQ(table_.Reads(), reads);
  // This is the 600th look, so it reads the table although nothing changed.
  ASSERT_FALSE(ownership->refresh(ctx, false));
  EXPECT_EQ(table_.Reads(), ++reads);

  ownership->finish();
  // The final refresh always reads the table.
  EXPECT_EQ(table_.Reads(), reads + 1);
}

// Without a child or a recorded group nothing can change but by a child start, so an
// idle worker is not looked at every second: only once a child starts, and every ten
// minutes all the same.
TEST_F(NativeOwnershipTest, AnIdleWorkerIsNotLookedAtEverySecond) {
  table_.SetChildless(true);
  auto ownership = Start();
  ASSERT_TRUE(ownership);
  // Waits until the refresher sleeps, so the look count below is settled.
  clock_.WaitForSleepers(1);
  const int looks = table_.Looks();
  // One second short of ten minutes, so the sleeping refresher never wakes.
  clock_.Advance(std::chrono::seconds(599));
  ownership->finish();
  EXPECT_EQ(table_.Looks(), looks + 1);  // The final refresh's only.
  EXPECT_EQ(manifest(), emptyManifest(/*shutdown=*/true));
}

// A child found by an idle worker is followed: one whose start was announced from
// the next second, one nobody announced from the ten-minute look.
struct ChildFoundCase {
  const char* name;
  bool announced;
  // One interval for an announced start; the full ten minutes otherwise.
  int secondsToTheRead;  // From the child's appearance, or its start's announcement.
  // Counts the look that found the table and, when announced, the look the announcement woke.
  int looks;             // Asked whether there is a child, up to the final refresh.
};
constexpr ChildFoundCase kChildFoundCases[] = {
    {"AnnouncedFromTheNextSecond", true, 1, 2},
    {"UnannouncedWithinTenMinutes", false, 600, 1},
};
class NativeOwnershipChildFoundTest : public NativeOwnershipTest,
                                      public testing::WithParamInterface<ChildFoundCase> {};

TEST_P(NativeOwnershipChildFoundTest, TheChildsGroupIsListed) {
  const ChildFoundCase& c = GetParam();
  table_.SetChildless(true);
  auto ownership = Start();
  ASSERT_TRUE(ownership);
  clock_.WaitForSleepers(1);
  const int looks = table_.Looks();
  table_.SetChildless(false);
  table_.Add(row(200, kWorker, 200));
  if (c.announced) {
    base::AnnounceChildStart();
    // The announcement wakes the sleeping refresher at once for one look.
    table_.WaitForLooks(looks + 1);
    // Waits until the refresher is back asleep before advancing time.
    clock_.WaitForSleepers(1);
  }
  const int reads = table_.Reads();
  clock_.Advance(std::chrono::seconds(c.secondsToTheRead));
  table_.WaitForReads(reads + 1);
  // Only after this is the manifest written and safe to read.
  clock_.WaitForSleepers(1);  // Back asleep: the refresh that read the table is over.
  EXPECT_NE(manifest().find("\"group_id\": 200"), std::string::npos);
  // Written by the background refresher, not by finish, so shutdown is not yet requested.
  EXPECT_NE(manifest().find("\"shutdown_requested\": false"), std::string::npos);
  ownership->finish();
  // None at the end, which has a group to follow.
  EXPECT_EQ(table_.Looks(), looks + c.looks);
}
INSTANTIATE_TEST_SUITE_P(Table, NativeOwnershipChildFoundTest, testing::ValuesIn(kChildFoundCases),
                         [](const auto& row) { return std::string(row.param.name); });

TEST_F(NativeOwnershipTest, DestroyingWithoutFinishStopsTheRefresher) {
  auto ownership = Start();
  ASSERT_TRUE(ownership);
  clock_.WaitForSleepers(1);
  // Destruction alone must stop and join the refresher; the test would hang otherwise.
  ownership.reset();
  // Without finish, the manifest keeps its last contents with both shutdown flags false.
  EXPECT_EQ(manifest(), emptyManifest(false));
}

}  // namespace
