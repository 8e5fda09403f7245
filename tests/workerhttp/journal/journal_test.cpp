// Saving and reloading the journal, the ledger error, the counts the status reply and
// an update cut-over read, saves racing with changes, and changes sharing one save.
#include "workerhttp/journal/journal.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <array>
#include <filesystem>
#include <future>
#include <latch>
#include <optional>
#include <thread>

#include "base/system/hash.h"
#include "support/files.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"
#include "workerhttp/journal/journal_decode.h"
#include "workerhttp/journal/journal_errors.h"
#include "workerhttp/journal/journal_file.h"
#include "workerhttp/journal/journal_sample.h"

namespace workerhttp {
namespace {

using testing_support::SampleEvent;
using testing_support::SampleExecution;
using testing_support::SampleJournalState;

std::unique_ptr<Journal> openJournal(const std::filesystem::path& path) {
  auto journal = Journal::Open(path.string());
  EXPECT_TRUE(journal.has_value()) << journal.error().message();
  return journal ? std::move(*journal) : nullptr;
}

void setState(Journal& journal, JournalState state) {
  std::lock_guard<std::mutex> lock(journal.Mu());
  journal.State() = std::move(state);
}

// What the journal's files hold, as a restart would load them.
JournalState decodeJournalFile(const std::filesystem::path& path) {
  base::Result<JournalState> state = Journal::ReadSaved(path.string());
  if (!state) {
    ADD_FAILURE() << state.error().message();
    return {};
  }
  return std::move(*state);
}

// Releases journal and opens its file again.
std::unique_ptr<Journal> openJournalAfterClose(std::unique_ptr<Journal>& journal) {
  std::string path = journal->Path();
  journal.reset();
  return openJournal(path);
}

JournalState stateOf(Journal& journal) {
  std::lock_guard<std::mutex> lock(journal.Mu());
  return journal.State();
}

class JournalSaveTest : public ::testing::Test {
 protected:
  testsupport::TempDir dir_;
  std::filesystem::path path_ = dir_.path() / "state" / "journal-0123456789abcdef01234567.json";
  void SetUp() override { std::filesystem::create_directory(path_.parent_path()); }
};

TEST_F(JournalSaveTest, LoadSaveLoadIsEqualAndBytesAreStable) {
  JournalState sample = SampleJournalState();
  {
    auto journal = openJournal(path_);
    setState(*journal, sample);
    ASSERT_FALSE(journal->Save());
  }
  std::string first = *testsupport::ReadFileText(path_);
  EXPECT_EQ(first, EncodeJournal(sample));
  EXPECT_NE(first.back(), '\n');
  auto reloaded = openJournal(path_);
  EXPECT_EQ(stateOf(*reloaded), sample);
  ASSERT_FALSE(reloaded->Save());
  ASSERT_FALSE(reloaded->Save());
  EXPECT_EQ(*testsupport::ReadFileText(path_), first);
}

TEST_F(JournalSaveTest, FirstSaveCreatesPrivateFileAndSecuresTheFolder) {
  ::chmod(path_.parent_path().c_str(), 0755);
  auto journal = openJournal(path_);
  EXPECT_FALSE(std::filesystem::exists(path_));
  EXPECT_EQ(stateOf(*journal), JournalState{});
  ASSERT_FALSE(journal->Save());
  EXPECT_EQ(testsupport::ModeOf(path_), 0600u);
  EXPECT_EQ(testsupport::ModeOf(path_.parent_path()), 0700u);
  EXPECT_EQ(testsupport::ModeOf(path_.string() + ".lock"), 0600u);
  EXPECT_EQ(testsupport::ModeOf(JournalTailPath(path_.string())), 0600u);
  // Nothing but the journal, its tail and its lock file: no temporary file is left behind.
  EXPECT_EQ(
      testsupport::DirEntries(path_.parent_path()),
      (std::vector<std::string>{path_.filename().string(), path_.filename().string() + ".changes",
                                path_.filename().string() + ".lock"}));
}

TEST_F(JournalSaveTest, WriteCreatesMissingParentsWithMode0700) {
  testsupport::ScopedUmask umask(0);
  std::filesystem::path deep = dir_.path() / "a" / "b" / "journal.json";
  ASSERT_FALSE(writeJournalFile(deep.string(), {"{}"}));
  EXPECT_EQ(testsupport::ModeOf(dir_.path() / "a"), 0700u);
  EXPECT_EQ(testsupport::ModeOf(dir_.path() / "a" / "b"), 0700u);
  EXPECT_EQ(*testsupport::ReadFileText(deep), "{}");
}

TEST_F(JournalSaveTest, FailedSaveSetsTheLedgerErrorAndAGoodSaveClearsIt) {
  {
    auto first = openJournal(path_);
    setState(*first, SampleJournalState());
    ASSERT_FALSE(first->Save());
  }
  std::string good = *testsupport::ReadFileText(path_);
  // A run's first save writes the whole file, and a non-empty folder where the journal
  // goes makes its rename fail.
  auto journal = openJournal(path_);
  std::filesystem::remove(path_);
  std::filesystem::create_directories(path_ / "blocker");
  base::Error err = journal->Save();
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message().rfind("persist Worker journal: rename ", 0), 0u) << err.message();
  EXPECT_EQ(journal->LedgerError(), err.message());
  EXPECT_TRUE(journal->LocalGateFacts(base::Time(), nullptr).LedgerError);
  EXPECT_TRUE(journal->UpdateCutoverFacts().LedgerError);
  EXPECT_EQ(journal->ReconcileUpdateCutover(base::Context::Background(), {}).message(),
            "Worker journal ledger is unreadable");
  // The journal's place, its tail and its lock: no temporary left.
  EXPECT_EQ(testsupport::DirEntries(path_.parent_path()).size(), 3u);
  // In-memory state is untouched by the failure.
  EXPECT_EQ(stateOf(*journal), SampleJournalState());

  std::filesystem::remove_all(path_);
  ASSERT_FALSE(journal->Save());
  EXPECT_EQ(journal->LedgerError(), "");
  EXPECT_EQ(*testsupport::ReadFileText(path_), good);
}

TEST_F(JournalSaveTest, OpenRemovesTheLeftoversOfItsOwnKilledSavesOnly) {
  {
    auto journal = openJournal(path_);
    setState(*journal, SampleJournalState());
    ASSERT_FALSE(journal->Save());
  }
  // What saves killed before their rename leave behind: half-written temporaries,
  // named after the file they were to replace.
  const std::filesystem::path dir = path_.parent_path();
  const std::string own = "." + path_.filename().string() + ".tmp-";
  testsupport::WriteFileText(dir / (own + "12345"), R"({"schema_ver)");
  testsupport::WriteFileText(dir / (own + "678"), "{");
  testsupport::WriteFileText(dir / ".other.json.tmp-1", "{");
  // Only files are what a killed save leaves: a folder of such a name is someone
  // else's, and stays (logged) while the journal opens beside it.
  const std::filesystem::path folder = dir / (own + "leftover");
  std::filesystem::create_directories(folder / "inside");
  testsupport::LogCapture log;
  auto journal = openJournal(path_);
  ASSERT_NE(journal, nullptr);
  EXPECT_EQ(stateOf(*journal), SampleJournalState());
  EXPECT_FALSE(std::filesystem::exists(dir / (own + "12345")));
  EXPECT_FALSE(std::filesystem::exists(dir / (own + "678")));
  EXPECT_TRUE(std::filesystem::exists(dir / ".other.json.tmp-1"));
  EXPECT_TRUE(std::filesystem::is_directory(folder / "inside"));
  EXPECT_EQ(log.Count("quorbel-worker: leaving " + folder.string() + " in place: remove " +
                      folder.string() + ": is a directory"),
            1);
  ASSERT_FALSE(journal->Save());
  EXPECT_EQ(stateOf(*openJournalAfterClose(journal)), SampleJournalState());
}

// A state whose counters went past what the load takes is never written: the save
// fails with the load's reason and the file keeps the last state that loads.
TEST_F(JournalSaveTest, CountersPastTheLimitAreNeverSaved) {
  auto journal = openJournal(path_);
  setState(*journal, SampleJournalState());
  ASSERT_FALSE(journal->Save());
  const std::string good = *testsupport::ReadFileText(path_);
  for (bool events : {true, false}) {
    SCOPED_TRACE(events ? "events" : "reports");
    JournalState state = SampleJournalState();
    (events ? state.eventSequence : state.reportSequence) = kJournalCounterLimit + 1;
    setState(*journal, state);
    base::Error err = journal->Save();
    EXPECT_TRUE(base::Is(err, ErrJournalCounterExhausted)) << err.message();
    EXPECT_EQ(*testsupport::ReadFileText(path_), good);
    EXPECT_NE(journal->LedgerError(), "");
  }
  setState(*journal, SampleJournalState());
  ASSERT_FALSE(journal->Save());
  EXPECT_EQ(journal->LedgerError(), "");
}

// The save and the load share one limit: whatever a save writes, the next start loads.
TEST_F(JournalSaveTest, CountersAtTheLimitAreSavedAndLoadedAgain) {
  struct counterCase {
    const char* name;
    void (*reach)(JournalState& state);
  };
  constexpr counterCase kCounters[] = {
      {"events", [](JournalState& state) { state.eventSequence = kJournalCounterLimit; }},
      {"reports", [](JournalState& state) { state.reportSequence = kJournalCounterLimit; }},
      {"session sequence",
       [](JournalState& state) {
         state.sequences["s-limit"] = static_cast<std::int64_t>(kJournalCounterLimit);
       }},
  };
  for (const counterCase& c : kCounters) {
    SCOPED_TRACE(c.name);
    JournalState state = SampleJournalState();
    c.reach(state);
    auto journal = openJournal(path_);
    ASSERT_NE(journal, nullptr);
    setState(*journal, state);
    ASSERT_FALSE(journal->Save());
    std::unique_ptr<Journal> reopened = openJournalAfterClose(journal);
    ASSERT_NE(reopened, nullptr);
    EXPECT_EQ(stateOf(*reopened), state);
  }
}

TEST_F(JournalSaveTest, FolderThatCannotBeCreatedNamesTheStep) {
  testsupport::WriteFileText(dir_.path() / "file", "x");
  base::Error err = writeJournalFile((dir_.path() / "file" / "sub" / "j.json").string(), {"{}"});
  EXPECT_EQ(err.message().rfind("create Worker journal directory: ", 0), 0u) << err.message();
}

TEST_F(JournalSaveTest, SaveAfterCloseIsRefused) {
  auto journal = openJournal(path_);
  ASSERT_FALSE(journal->Close());
  ASSERT_FALSE(journal->Close());
  EXPECT_EQ(journal->Save().message(), "Worker journal is closed");
  EXPECT_FALSE(std::filesystem::exists(path_));
}

TEST_F(JournalSaveTest, DigestIsTheFilesExactBytes) {
  auto journal = openJournal(path_);
  auto missing = journal->UpdateCutoverJournalSHA256();
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message(), "read exact Worker journal for update: open " +
                                           path_.string() + ": no such file or directory");
  setState(*journal, SampleJournalState());
  ASSERT_FALSE(journal->Save());
  auto digest = journal->UpdateCutoverJournalSHA256();
  ASSERT_TRUE(digest.has_value());
  EXPECT_EQ(*digest, base::SHA256Hex(*testsupport::ReadFileText(path_)));
  EXPECT_EQ(digest->size(), 64u);
}

TEST(JournalMemoryTest, WithoutAPathStateLivesInMemoryOnly) {
  auto journal = Journal::Open("");
  ASSERT_TRUE(journal.has_value());
  setState(**journal, SampleJournalState());
  EXPECT_FALSE((*journal)->Save());
  EXPECT_EQ((*journal)->LedgerError(), "");
  auto digest = (*journal)->UpdateCutoverJournalSHA256();
  ASSERT_FALSE(digest.has_value());
  EXPECT_EQ(digest.error().message(), "Worker journal path is not configured");
  EXPECT_TRUE(base::Is(digest.error(), ErrJournalPathNotConfigured));
  // The sample: 2 executions (1 terminal_pending), 1 boundary terminal, 2 events,
  // 2 reports, 1 staged terminal event, 1 commit.
  EXPECT_EQ((*journal)->UpdateCutoverFacts(),
            (workercore::UpdateCutoverStatus{.Unflushed = 9, .AcknowledgedUnknown = 0}));
}

JournalState factsState() {
  JournalState state;
  state.journalExecutions["claimed-idle"] = {.Execution = SampleExecution("claimed-idle"),
                                             .State = "claimed"};
  state.journalExecutions["claimed-live"] = {.Execution = SampleExecution("claimed-live"),
                                             .State = "claimed"};
  state.journalExecutions["recovery"] = {.Execution = SampleExecution("recovery"),
                                         .State = "recovery_required"};
  state.journalExecutions["recovery-live"] = {.Execution = SampleExecution("recovery-live"),
                                              .State = "recovery_required"};
  state.pendingReports.Append({.Sequence = 1});
  state.pendingSessionEvents = {SampleEvent(1, "s", 0), SampleEvent(2, "s", 1000),
                                SampleEvent(3, "s", 5000)};
  state.pendingBoundaryTerminals["t"] = {};
  state.pendingTerminalEvents["c1"] = {SampleEvent(4, "s", 0), SampleEvent(5, "s", 0)};
  state.pendingTerminalEvents["c2"] = {SampleEvent(6, "s", 0)};
  state.pendingTerminalCommits["c2"] = {};
  return state;
}

TEST(JournalFactsTest, GateCountsIdleRecoveryAndDueWork) {
  Journal journal;
  setState(journal, factsState());
  auto active = [](const std::string& command) { return command.ends_with("-live"); };
  base::Time now{std::chrono::nanoseconds(1000)};
  // Executions: claimed-idle, recovery, recovery-live (3); report 1; due events: the
  // sealed one and the one due at 1000 (2); boundary terminal 1; commands with
  // staged events 2; commit 1.
  EXPECT_EQ(journal.LocalGateFacts(now, active),
            (workercore::LocalGateStatus{.LegacyReceipts = 0, .RecoveryBacklog = 10}));
  // Without a way to ask, nothing counts as active.
  EXPECT_EQ(journal.LocalGateFacts(now, nullptr).RecoveryBacklog, 11);
}

TEST(JournalFactsTest, CutoverCountsEveryEventAndSplitsRecovery) {
  Journal journal;
  setState(journal, factsState());
  // Unflushed: 2 executions, 1 terminal, 3 events, 1 report, 3 staged events, 1 commit.
  EXPECT_EQ(journal.UpdateCutoverFacts(),
            (workercore::UpdateCutoverStatus{.Unflushed = 11, .AcknowledgedUnknown = 2}));
}

struct CutoverCase {
  const char* name;
  bool leaveWork;
  const char* flushFailure;   // nullptr: the flush succeeds.
  const char* replayFailure;  // nullptr: the replay succeeds.
  const char* want;           // nullptr: success.
};

TEST(JournalCutoverTest, JoinsStepFailuresAndLeftoverFacts) {
  const CutoverCase cases[] = {
      {"Clean", false, nullptr, nullptr, nullptr},
      {"StepsFailButNothingLeft", false, "flush failed", "replay failed",
       "flush failed\nreplay failed"},
      {"FactsLeft", true, nullptr, nullptr,
       "Worker journal still has 2 unflushed publication facts"},
      {"FlushFailedAndFactsLeft", true, "flush failed", nullptr,
       "flush failed\nWorker journal still has 2 unflushed publication facts"},
      {"AllThree", true, "flush failed", "replay failed",
       "flush failed\nreplay failed\nWorker journal still has 2 unflushed publication facts"},
  };
  for (const CutoverCase& c : cases) {
    SCOPED_TRACE(c.name);
    Journal journal;
    JournalState state;
    state.pendingReports = {{.Sequence = 1}, {.Sequence = 2}};
    state.journalExecutions["r"] = {.Execution = SampleExecution("r"),
                                    .State = "recovery_required"};
    setState(journal, state);
    std::vector<std::string> calls;
    CutoverSteps steps{
        .FlushSessionEvents = [&](const base::Context&) -> base::Error {
          calls.push_back("flush");
          return c.flushFailure ? base::New(c.flushFailure) : nullptr;
        },
        .ReplayOutstanding = [&](const base::Context&) -> base::Error {
          calls.push_back("replay");
          if (!c.leaveWork) {
            std::lock_guard<std::mutex> lock(journal.Mu());
            journal.State().pendingReports.Clear();
          }
          return c.replayFailure ? base::New(c.replayFailure) : nullptr;
        },
    };
    base::Error err = journal.ReconcileUpdateCutover(base::Context::Background(), steps);
    EXPECT_EQ(calls, (std::vector<std::string>{"flush", "replay"}));
    if (c.want == nullptr) {
      EXPECT_FALSE(err) << err.message();
      continue;
    }
    EXPECT_EQ(err.message(), c.want);
  }
}

// Saves race with changes and with the counts; every file written must be one
// consistent snapshot, and the last save holds the final state.
TEST_F(JournalSaveTest, ConcurrentChangesAndSaves) {
  auto journal = openJournal(path_);
  constexpr int kThreads = 4;
  constexpr int kRounds = 25;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([this, &journal, t] {
      for (int round = 1; round <= kRounds; ++round) {
        {
          std::lock_guard<std::mutex> lock(journal->Mu());
          JournalState& state = journal->State();
          state.reportSequence += 1;
          state.pendingReports.Append(
              {.Sequence = state.reportSequence, .Report = testing_support::SampleReport("c")});
          state.sequences["thread-" + std::to_string(t)] = round;
        }
        EXPECT_FALSE(journal->Save());
        (void)journal->UpdateCutoverFacts();
        (void)journal->LocalGateFacts(base::Time(), nullptr);
        auto loaded = decodeJournalFile(path_);
        EXPECT_EQ(loaded.pendingReports.size(), loaded.reportSequence);
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  ASSERT_FALSE(journal->Save());
  JournalState last = stateOf(*journal);
  EXPECT_EQ(last.reportSequence, static_cast<std::uint64_t>(kThreads * kRounds));
  journal.reset();
  EXPECT_EQ(stateOf(*openJournal(path_)), last);
}

// Callers that each change the state and wait for the save that carries the change,
// all at once. Every caller takes its save number first; each returns its result.
class SharedSaveCallers {
 public:
  static constexpr int kCallers = 8;

  // Caller i sets sequences["caller-i"] and, on a failed save, takes it back out.
  SharedSaveCallers(Journal& journal, std::latch& changed) {
    for (int i = 0; i < kCallers; ++i) {
      threads_.emplace_back([this, &journal, &changed, i] {
        const std::string key = "caller-" + std::to_string(i);
        std::uint64_t save = 0;
        {
          std::lock_guard<std::mutex> lock(journal.Mu());
          journal.State().sequences[key] = i;
          save = journal.NextSaveLocked();
        }
        saves_[i] = save;
        // No save starts before every caller has its number.
        changed.arrive_and_wait();
        results_[i] = journal.SaveCovering(save);
        if (results_[i]) {
          std::lock_guard<std::mutex> lock(journal.Mu());
          journal.State().sequences.erase(key);
        }
      });
    }
  }
  // Joins the callers and returns what each save returned them.
  std::vector<base::Error> Results() {
    threads_.clear();
    return {results_.begin(), results_.end()};
  }
  std::vector<std::uint64_t> Saves() {
    threads_.clear();
    return {saves_.begin(), saves_.end()};
  }

 private:
  std::array<base::Error, kCallers> results_{};
  std::array<std::uint64_t, kCallers> saves_{};
  std::vector<std::jthread> threads_;
};

// The callers change the state while a save holds the journal lock: their changes ride
// on one next save, which the first of them to get the lock writes for all.
TEST_F(JournalSaveTest, ChangesMadeDuringASaveShareTheNextOne) {
  auto journal = openJournal(path_);
  setState(*journal, SampleJournalState());
  std::latch changed(SharedSaveCallers::kCallers);
  std::optional<SharedSaveCallers> callers;
  {
    std::lock_guard<std::mutex> saving(journal->JournalMu());
    ASSERT_FALSE(journal->SaveLocked());
    callers.emplace(*journal, changed);
    changed.wait();
  }
  for (const base::Error& err : callers->Results()) EXPECT_FALSE(err) << err.message();
  EXPECT_EQ(callers->Saves(), std::vector<std::uint64_t>(SharedSaveCallers::kCallers, 2));
  EXPECT_EQ(journal->SavesWritten(), 2u);
  JournalState saved = decodeJournalFile(path_);
  EXPECT_EQ(saved, stateOf(*journal));
  EXPECT_EQ(saved.sequences.size(),
            SampleJournalState().sequences.size() + SharedSaveCallers::kCallers);
  // Already on disk: the check before a send writes nothing.
  ASSERT_FALSE(journal->SaveThrough(2));
  EXPECT_EQ(journal->SavesWritten(), 2u);
}

// A caller whose change a save already carried has its answer while the next save
// holds the journal lock: sessions sharing saves never wait out a save their changes
// are not in.
TEST_F(JournalSaveTest, ACallerCarriedByADoneSaveIsNotHeldByTheNextSave) {
  auto journal = openJournal(path_);
  std::uint64_t carried = 0;
  {
    std::lock_guard<std::mutex> lock(journal->Mu());
    journal->State().sequences["carried"] = 1;
    carried = journal->NextSaveLocked();
  }
  std::future<base::Error> answer;
  {
    std::lock_guard<std::mutex> saving(journal->JournalMu());
    ASSERT_FALSE(journal->SaveLocked());
    // The next save's turn: it holds the journal lock until it has written.
    answer = std::async(std::launch::async, [&] { return journal->SaveCovering(carried); });
    // Bounds only a failure: an answer that needs the journal lock never comes here.
    ASSERT_EQ(answer.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  }
  EXPECT_FALSE(answer.get());
  EXPECT_EQ(journal->SavesWritten(), 1u);
}

// The poll's journal work (the save of what rides, with or without a change riding, and
// the gate facts) answers while another caller's save holds the journal lock (a flooding
// session saves all the time); a change that rode then leaves with the next save.
TEST_F(JournalSaveTest, ThePollsJournalWorkIsNotHeldByAnotherSave) {
  auto journal = openJournal(path_);
  setState(*journal, SampleJournalState());
  ASSERT_FALSE(journal->Save());
  for (const bool riding : {false, true}) {
    SCOPED_TRACE(riding ? "a change rides" : "nothing rides");
    if (riding) {
      std::lock_guard<std::mutex> lock(journal->Mu());
      journal->State().pendingReports.Clear();
      journal->RideOnNextSaveLocked();
    }
    std::future<bool> answer;
    {
      std::lock_guard<std::mutex> saving(journal->JournalMu());
      answer = std::async(std::launch::async, [&] {
        const bool saved = !journal->SaveRiding();
        return saved && !journal->LocalGateFacts(base::Time(), nullptr).LedgerError;
      });
      // Bounds only a failure: an answer that needs the journal lock never comes here.
      ASSERT_EQ(answer.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    }
    EXPECT_TRUE(answer.get());
    EXPECT_EQ(journal->SavesWritten(), 1u);
  }
  ASSERT_FALSE(journal->SaveRiding());
  JournalState want = SampleJournalState();
  want.pendingReports.Clear();
  EXPECT_EQ(decodeJournalFile(path_), want);
}

// One save carries every caller's change and fails: each caller learns of it and takes
// its own change back, so the memory matches the untouched file; the check before a
// send saves again rather than trusting the failed save.
TEST_F(JournalSaveTest, AFailedSharedSaveFailsEveryCaller) {
  auto journal = openJournal(path_);
  setState(*journal, SampleJournalState());
  ASSERT_FALSE(journal->Save());
  const std::string good = *testsupport::ReadFileText(path_);
  std::vector<base::Error> results;
  {
    testsupport::ScopedFileSizeLimit fullDisk(16);
    std::latch changed(SharedSaveCallers::kCallers);
    SharedSaveCallers callers(*journal, changed);
    results = callers.Results();
    EXPECT_EQ(callers.Saves(), std::vector<std::uint64_t>(SharedSaveCallers::kCallers, 2));
    ASSERT_TRUE(journal->SaveThrough(2));
  }
  for (const base::Error& err : results) {
    ASSERT_TRUE(err);
    EXPECT_EQ(err.message(), results.front().message());
  }
  EXPECT_EQ(results.front().message().rfind("persist Worker journal: ", 0), 0u)
      << results.front().message();
  EXPECT_EQ(journal->SavesWritten(), 1u);
  {
    // One save for all the callers, and one for the check.
    std::lock_guard<std::mutex> lock(journal->Mu());
    EXPECT_EQ(journal->NextSaveLocked(), 4u);
  }
  EXPECT_FALSE(journal->LedgerError().empty());
  EXPECT_EQ(*testsupport::ReadFileText(path_), good);
  EXPECT_EQ(stateOf(*journal), SampleJournalState());
  ASSERT_FALSE(journal->SaveThrough(2));
  EXPECT_EQ(journal->LedgerError(), "");
  EXPECT_EQ(*testsupport::ReadFileText(path_), good);
}

// A removal left to ride on the next save reaches the file with it, before an update
// digest is taken, or with Close.
TEST_F(JournalSaveTest, ARidingRemovalIsSavedByTheDigestOrByClose) {
  auto journal = openJournal(path_);
  setState(*journal, SampleJournalState());
  ASSERT_FALSE(journal->Save());
  auto ride = [&](auto remove) {
    std::lock_guard<std::mutex> lock(journal->Mu());
    remove(journal->State());
    journal->RideOnNextSaveLocked();
  };
  JournalState want = SampleJournalState();
  ride([](JournalState& state) { state.pendingReports.Clear(); });
  EXPECT_EQ(decodeJournalFile(path_), want);
  want.pendingReports.Clear();
  auto digest = journal->UpdateCutoverJournalSHA256();
  ASSERT_TRUE(digest) << digest.error().message();
  EXPECT_EQ(decodeJournalFile(path_), want);
  EXPECT_EQ(*digest, base::SHA256Hex(*testsupport::ReadFileText(path_)));
  ride([](JournalState& state) { state.receipts.clear(); });
  ASSERT_FALSE(journal->Close());
  want.receipts.clear();
  EXPECT_EQ(decodeJournalFile(path_), want);
  EXPECT_EQ(journal->SavesWritten(), 3u);
  // Nothing rides any more: a second open and close writes nothing.
  auto reopened = openJournal(path_);
  ASSERT_FALSE(reopened->Close());
  EXPECT_EQ(reopened->SavesWritten(), 0u);
}

}  // namespace
}  // namespace workerhttp
