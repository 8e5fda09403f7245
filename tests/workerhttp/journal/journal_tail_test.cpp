// The journal's tail: what each save appends loads back as a whole write of the same
// state would, a crash mid-append loses only that save, a tail that follows another file
// is left alone, and a save writes what is new rather than the whole backlog.
#include "workerhttp/journal/journal_tail.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <random>
#include <string>

#include "base/system/hash.h"
#include "support/files.h"
#include "support/temp_dir.h"
#include "workerhttp/journal/journal.h"
#include "workerhttp/journal/journal_decode.h"
#include "workerhttp/journal/journal_errors.h"
#include "workerhttp/journal/journal_sample.h"

namespace workerhttp {
namespace {

using testing_support::SampleExecution;
using testing_support::SampleJournalState;
using testing_support::SampleReport;

// What a restart loads from a whole write of state: the load's view of it.
JournalState loadedFromWholeWrite(const JournalState& state) {
  base::Result<JournalState> decoded = DecodeJournal(EncodeJournal(state));
  EXPECT_TRUE(decoded) << decoded.error().message();
  return decoded ? *decoded : JournalState{};
}

JournalState readSaved(const std::filesystem::path& path) {
  base::Result<JournalState> saved = Journal::ReadSaved(path.string());
  EXPECT_TRUE(saved) << saved.error().message();
  return saved ? *saved : JournalState{};
}

ino_t inodeOf(const std::filesystem::path& path) {
  struct stat info {};
  EXPECT_EQ(::stat(path.c_str(), &info), 0) << path;
  return info.st_ino;
}

// An event of `bytes` text, numbered `sequence`, open (due now) or sealed.
journalSessionEvent eventOfSize(std::uint64_t sequence, std::size_t bytes, bool sealed) {
  workercore::SessionEvent body;
  body.EventAt = "2026-01-02T03:04:05.5Z";
  body.Actor = "assistant";
  body.Type = "tool_call";
  body.Text = std::string(bytes, 'x') + std::to_string(sequence);
  return journalSessionEvent{.SendAfter = sealed ? 0 : 1,
                             .Sequence = sequence,
                             .SessionID = "session-1",
                             .BatchID = "worker-" + std::to_string(sequence),
                             .LogEpoch = 2,
                             .SessionSeq = static_cast<std::int64_t>(sequence),
                             .Event = encodedSessionEvent(body)};
}

// Removes the queue's first `count` records, as the backend's acknowledgements do.
template <class T>
void dropOldest(journalQueue<T>& queue, std::size_t count) {
  for (; count > 0 && !queue.empty(); --count) queue.Erase(queue.front().Sequence);
}

class JournalTailTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directory(path_.parent_path());
    auto opened = Journal::Open(path_.string());
    ASSERT_TRUE(opened) << opened.error().message();
    journal_ = std::move(*opened);
  }

  // Changes the state as `change` says and saves it.
  base::Error saveAfter(const std::function<void(JournalState&)>& change) {
    {
      std::lock_guard<std::mutex> lock(journal_->Mu());
      change(journal_->State());
    }
    return journal_->Save();
  }
  JournalState state() {
    std::lock_guard<std::mutex> lock(journal_->Mu());
    return journal_->State();
  }
  // Closes the journal (as a killed run leaves it: no save at the close) and opens it
  // again.
  void reopen() {
    journal_.reset();
    auto opened = Journal::Open(path_.string());
    ASSERT_TRUE(opened) << opened.error().message();
    journal_ = std::move(*opened);
  }
  std::uintmax_t tailSize() const { return std::filesystem::file_size(tail_); }

  testsupport::TempDir dir_;
  std::filesystem::path path_ = dir_.path() / "state" / "journal-0123456789abcdef01234567.json";
  std::filesystem::path tail_ = JournalTailPath(path_.string());
  std::unique_ptr<Journal> journal_;
};

// A random walk over every kind of change a client makes: each save, appended or
// written whole, loads exactly as a whole write of the same state would.
TEST_F(JournalTailTest, EverySaveLoadsAsAWholeWriteOfTheSameState) {
  std::mt19937 random(20261217);
  auto pick = [&](std::size_t n) {
    return std::uniform_int_distribution<std::size_t>(0, n - 1)(random);
  };
  std::uint64_t nextSequence = 100;
  const std::vector<std::function<void(JournalState&)>> changes = {
      [&](JournalState& s) {  // Events read from an agent, some of them sealed at once.
        for (std::size_t i = pick(5); i < 5; ++i)
          s.pendingSessionEvents.Append(eventOfSize(++nextSequence, 10 + pick(300), pick(2)));
        s.eventSequence = nextSequence;
        s.eventCursors["session-1"].NextSeq = static_cast<std::int64_t>(nextSequence) + 1;
      },
      [&](JournalState& s) {  // A batch sealed.
        auto& queue = s.pendingSessionEvents;
        for (std::size_t i = 0; i < queue.size(); ++i) {
          if (queue[i].SendAfter == 0) continue;
          journalSessionEvent& event = queue.Change(i);
          event.SendAfter = 0;
          event.BatchID = "worker-sealed-" + std::to_string(nextSequence);
          if (pick(3) == 0) break;
        }
      },
      [&](JournalState& s) {  // A batch acknowledged.
        dropOldest(s.pendingSessionEvents, pick(6));
      },
      [&](JournalState& s) {  // Renumbered after a conflict.
        std::int64_t number = 1000 + static_cast<std::int64_t>(pick(100));
        for (std::size_t i = 0; i < s.pendingSessionEvents.size(); ++i) {
          journalSessionEvent& event = s.pendingSessionEvents.Change(i);
          event.SessionSeq = ++number;
          event.BatchID = "worker-renumbered-" + std::to_string(number);
        }
      },
      [&](JournalState& s) {  // Taken to change, and left as it was or changed back.
        auto& queue = s.pendingSessionEvents;
        if (queue.empty()) return;
        journalSessionEvent& event = queue.Change(pick(queue.size()));
        const std::string batch = event.BatchID;
        event.BatchID = "worker-changed-back";
        if (pick(2)) event.BatchID = batch;
      },
      [&](JournalState& s) {  // Changed, then acknowledged before any save.
        auto& queue = s.pendingSessionEvents;
        if (queue.empty()) return;
        const std::size_t at = pick(queue.size());
        queue.Change(at).SendAfter = 0;
        queue.Erase(queue[at].Sequence);
      },
      [&](JournalState& s) {  // An event's bytes replaced in place under its sequence.
        auto& queue = s.pendingSessionEvents;
        if (queue.empty()) return;
        const std::size_t at = pick(queue.size());
        const journalSessionEvent& old = queue[at];
        queue.Change(at).Event = eventOfSize(old.Sequence, 20 + pick(30), false).Event;
      },
      [&](JournalState& s) {  // Removed and queued again under the same sequence.
        auto& queue = s.pendingSessionEvents;
        if (queue.empty()) return;
        journalSessionEvent again = queue[pick(queue.size())];
        queue.Erase(again.Sequence);
        again.BatchID = "worker-again";
        queue.Insert(again);
      },
      [&](JournalState& s) {  // The queue replaced whole.
        if (pick(4) != 0) return;
        auto kept = s.pendingSessionEvents;
        s.pendingSessionEvents = kept;
      },
      [&](JournalState& s) {  // A receipt, an execution and a report.
        const std::string id = "cmd-" + std::to_string(pick(20));
        s.receipts[id] = receipt{.Sequence = static_cast<std::int64_t>(pick(50))};
        s.journalExecutions[id] =
            journalExecution{.Execution = SampleExecution(id), .State = "running"};
        s.pendingReports.Append(journalReport{++s.reportSequence, SampleReport(id)});
      },
      [&](JournalState& s) {  // Facts acknowledged, some members emptied.
        s.receipts.clear();
        if (pick(2)) s.journalExecutions.clear();
        dropOldest(s.pendingReports, 1);
      },
      [&](JournalState& s) {  // An answer staged, then promoted.
        const std::string id = "cmd-staged-" + std::to_string(pick(3));
        if (pick(2)) {
          s.pendingTerminalEvents[id] = {eventOfSize(++nextSequence, 40, /*sealed=*/true)};
          s.eventSequence = nextSequence;
          return;
        }
        auto staged = s.pendingTerminalEvents.find(id);
        if (staged == s.pendingTerminalEvents.end()) return;
        for (journalSessionEvent event : staged->second) {
          event.SendAfter = 1;
          s.pendingSessionEvents.Insert(event);
        }
        s.pendingTerminalEvents.erase(staged);
      },
  };
  ASSERT_FALSE(saveAfter([](JournalState& s) { s = SampleJournalState(); }));
  for (int step = 0; step < 150; ++step) {
    SCOPED_TRACE(step);
    const std::size_t change = pick(changes.size());
    ASSERT_FALSE(saveAfter(changes[change])) << "change " << change;
    ASSERT_EQ(readSaved(path_), loadedFromWholeWrite(state())) << "change " << change;
    // A new run writes the whole file first: the tails stay short, and a run's first
    // save after a load is walked too.
    if (step % 15 == 14) reopen();
  }
}

TEST_F(JournalTailTest, ASaveAppendsWhatIsNewAndLeavesTheFileInPlace) {
  ASSERT_FALSE(saveAfter([](JournalState& s) {
    for (std::uint64_t i = 1; i <= 4096; ++i)
      s.pendingSessionEvents.Append(eventOfSize(i, 400, true));
    s.eventSequence = 4096;
  }));
  const ino_t file = inodeOf(path_);
  const std::uintmax_t before = tailSize();
  const journalSessionEvent added = eventOfSize(4097, 400, /*sealed=*/false);
  ASSERT_FALSE(saveAfter([&](JournalState& s) {
    s.pendingSessionEvents.Append(added);
    s.eventSequence = 4097;
  }));
  EXPECT_EQ(inodeOf(path_), file);
  // The new event, its record's numbers and the counter: well under twice the event.
  EXPECT_LT(tailSize() - before, 2 * added.Event.Bytes().size());
  const std::uintmax_t afterAdd = tailSize();
  ASSERT_FALSE(saveAfter([](JournalState& s) { dropOldest(s.pendingSessionEvents, 128); }));
  // An acknowledged batch is its sequences: a few bytes each.
  EXPECT_LT(tailSize() - afterAdd, 128u * 8);
  // A save with nothing new writes nothing.
  const std::uintmax_t settled = tailSize();
  ASSERT_FALSE(journal_->Save());
  EXPECT_EQ(tailSize(), settled);
  EXPECT_EQ(inodeOf(path_), file);
}

// Written whole once the tail outgrows the file (and the floor): each byte is written
// again only after as many new ones, so a backlog's bytes are written a few times at most.
TEST_F(JournalTailTest, AFloodWritesEachEventAFewTimesAtMost) {
  ASSERT_FALSE(journal_->Save());
  std::uint64_t written = std::filesystem::file_size(path_) + tailSize();
  std::uint64_t eventBytes = 0;
  ino_t file = inodeOf(path_);
  int wholeWrites = 0;
  std::uint64_t sequence = 0;
  for (int save = 0; save < 200; ++save) {
    const std::uintmax_t tailBefore = tailSize();
    ASSERT_FALSE(saveAfter([&](JournalState& s) {
      // Four new events per save; sixteen leave whenever 128 wait.
      for (int i = 0; i < 4; ++i) {
        s.pendingSessionEvents.Append(eventOfSize(++sequence, 16000, /*sealed=*/false));
        eventBytes += s.pendingSessionEvents.back().Event.Bytes().size();
      }
      s.eventSequence = sequence;
      if (s.pendingSessionEvents.size() >= 128) dropOldest(s.pendingSessionEvents, 16);
    }));
    if (inodeOf(path_) != file) {
      file = inodeOf(path_);
      ++wholeWrites;
      written += std::filesystem::file_size(path_) + tailSize();
    } else {
      written += tailSize() - tailBefore;
    }
  }
  EXPECT_GE(wholeWrites, 2);
  EXPECT_LT(written, 3 * eventBytes) << "written " << written << " for " << eventBytes;
  EXPECT_EQ(readSaved(path_), loadedFromWholeWrite(state()));
}

// A crash mid-append leaves a last line without its newline: that save never returned,
// and the load gives the state of the save before it, wherever the line was cut.
TEST_F(JournalTailTest, ALineCutShortLoadsAsTheSaveBeforeIt) {
  ASSERT_FALSE(saveAfter([](JournalState& s) { s = SampleJournalState(); }));
  ASSERT_FALSE(saveAfter([](JournalState& s) {
    s.pendingSessionEvents.Append(eventOfSize(10, 50, false));
    s.eventSequence = 10;
  }));
  const JournalState before = loadedFromWholeWrite(state());
  const std::uintmax_t cut = tailSize();
  ASSERT_FALSE(saveAfter([](JournalState& s) {
    dropOldest(s.pendingSessionEvents, 1);
    s.pendingSessionEvents.Append(eventOfSize(11, 50, true));
    s.eventSequence = 11;
    s.receipts.clear();
  }));
  const JournalState after = loadedFromWholeWrite(state());
  const std::string whole = *testsupport::ReadFileText(tail_);
  journal_.reset();
  // Cut right after the line before, inside the line, before its newline, and not at all.
  for (std::size_t size :
       {cut, cut + 1, (cut + whole.size()) / 2, whole.size() - 2, whole.size() - 1, whole.size()}) {
    SCOPED_TRACE(size);
    testsupport::WriteFileText(tail_, whole.substr(0, size));
    ::chmod(tail_.c_str(), 0600);
    ASSERT_EQ(readSaved(path_), size == whole.size() ? after : before);
  }
}

// A crash between a whole write and the start of its new tail leaves the old tail, whose
// changes the new file holds already: the load leaves it alone (replayed onto the new
// file, its seal of an event since acknowledged would name an event no longer held).
TEST_F(JournalTailTest, ATailThatFollowsAnotherFileIsLeftAlone) {
  ASSERT_FALSE(saveAfter([](JournalState& s) { s = SampleJournalState(); }));
  ASSERT_FALSE(saveAfter([](JournalState& s) {
    s.pendingSessionEvents.Append(eventOfSize(10, 50, /*sealed=*/false));
    s.eventSequence = 10;
  }));
  ASSERT_FALSE(saveAfter([](JournalState& s) {
    s.pendingSessionEvents.Change(s.pendingSessionEvents.size() - 1).SendAfter = 0;
  }));
  ASSERT_FALSE(saveAfter([](JournalState& s) {
    s.pendingSessionEvents.Erase(s.pendingSessionEvents.back().Sequence);
  }));
  const std::string oldTail = *testsupport::ReadFileText(tail_);
  ASSERT_TRUE(journal_->UpdateCutoverJournalSHA256());  // Writes the whole file.
  const JournalState want = loadedFromWholeWrite(state());
  journal_.reset();
  testsupport::WriteFileText(tail_, oldTail);
  ::chmod(tail_.c_str(), 0600);
  EXPECT_EQ(readSaved(path_), want);
}

// A change that alters a queued record's Sequence is not one the queue's notes can tell:
// the save writes the whole file, which loads as the state in memory.
TEST_F(JournalTailTest, ASequenceChangedInPlaceIsWrittenWhole) {
  ASSERT_FALSE(saveAfter([](JournalState& s) { s = SampleJournalState(); }));
  ASSERT_FALSE(saveAfter([](JournalState& s) { s.receipts.clear(); }));
  const ino_t file = inodeOf(path_);
  ASSERT_FALSE(saveAfter([](JournalState& s) { s.pendingSessionEvents.Change(0).Sequence = 1; }));
  EXPECT_NE(inodeOf(path_), file);
  EXPECT_EQ(readSaved(path_), loadedFromWholeWrite(state()));
}

TEST_F(JournalTailTest, ATailThatIsNotOursIsRefused) {
  ASSERT_FALSE(saveAfter([](JournalState& s) { s = SampleJournalState(); }));
  ASSERT_FALSE(saveAfter([](JournalState& s) { s.receipts.clear(); }));
  const std::string good = *testsupport::ReadFileText(tail_);
  const std::string header = good.substr(0, good.find('\n') + 1);
  journal_.reset();
  struct refusal {
    const char* name;
    std::string text;
    mode_t mode;
    const base::Error& want;
  };
  const refusal cases[] = {
      {"GroupReadable", good, 0640, ErrJournalNotPrivate},
      {"HeaderNotJSON", "not a header\n", 0600, ErrJournalInvalid},
      {"HeaderWithoutNewline", header.substr(0, header.size() - 1), 0600, ErrJournalInvalid},
      {"LineNotJSON", header + "{\"receipts\":\n{}\n", 0600, ErrJournalInvalid},
      {"UpdateOfAnEventNotHeld",
       header +
           R"({"event_updates":[{"sequence":99,"batch_id":"b","log_epoch":0,"session_seq":1}]})"
           "\n",
       0600, ErrJournalInvalid},
      {"RemovalFromAnUnknownMember",
       header + R"({"removed_keys":{"nothing":["a"]}})"
                "\n",
       0600, ErrJournalInvalid},
  };
  for (const refusal& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::WriteFileText(tail_, c.text);
    ::chmod(tail_.c_str(), c.mode);
    base::Result<JournalState> loaded = Journal::ReadSaved(path_.string());
    ASSERT_FALSE(loaded);
    EXPECT_TRUE(base::Is(loaded.error(), c.want)) << loaded.error().message();
  }
  std::filesystem::remove(tail_);
  std::filesystem::create_symlink(path_, tail_);
  base::Result<JournalState> linked = Journal::ReadSaved(path_.string());
  ASSERT_FALSE(linked);
  EXPECT_TRUE(base::Is(linked.error(), ErrJournalNotPrivate)) << linked.error().message();
}

// The digest vouches for one file: the tail's changes are written into it first, by this
// run's tail or by one a killed run left.
TEST_F(JournalTailTest, TheDigestCoversOneFileThatHoldsEverything) {
  for (bool loadedTail : {false, true}) {
    SCOPED_TRACE(loadedTail ? "a killed run's tail" : "this run's tail");
    ASSERT_FALSE(saveAfter([](JournalState& s) { s = SampleJournalState(); }));
    ASSERT_FALSE(saveAfter([](JournalState& s) { s.receipts.clear(); }));
    const JournalState want = loadedFromWholeWrite(state());
    if (loadedTail) reopen();
    auto digest = journal_->UpdateCutoverJournalSHA256();
    ASSERT_TRUE(digest) << digest.error().message();
    const std::string file = *testsupport::ReadFileText(path_);
    EXPECT_EQ(*digest, base::SHA256Hex(file));
    EXPECT_EQ(DecodeJournal(file).value_or(JournalState{}), want);
    EXPECT_EQ(readSaved(path_), want);
  }
}

// A failed append may leave a torn line: nothing is appended after it, the next save
// writes the whole file, and the files load as the last good save until then.
TEST_F(JournalTailTest, AFailedAppendIsFollowedByAWholeWrite) {
  ASSERT_FALSE(saveAfter([](JournalState& s) { s = SampleJournalState(); }));
  const JournalState good = loadedFromWholeWrite(state());
  const ino_t file = inodeOf(path_);
  base::Error err;
  {
    testsupport::ScopedFileSizeLimit fullDisk(tailSize() + 10);
    err = saveAfter([](JournalState& s) {
      s.pendingSessionEvents.Append(eventOfSize(20, 500, false));
      s.eventSequence = 20;
    });
  }
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message().rfind("persist Worker journal: write ", 0), 0u) << err.message();
  EXPECT_EQ(journal_->LedgerError(), err.message());
  EXPECT_EQ(readSaved(path_), good);
  ASSERT_FALSE(journal_->Save());
  EXPECT_NE(inodeOf(path_), file);
  EXPECT_EQ(journal_->LedgerError(), "");
  EXPECT_EQ(readSaved(path_), loadedFromWholeWrite(state()));
}

}  // namespace
}  // namespace workerhttp
