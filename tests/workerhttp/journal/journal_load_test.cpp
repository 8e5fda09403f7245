// Fixture journals, one per loading rule: each loads (and then holds what the rule
// says) or is refused with its exact text.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>

#include "support/files.h"
#include "support/temp_dir.h"
#include "workerhttp/journal/journal.h"
#include "workerhttp/journal/journal_decode.h"
#include "workerhttp/journal/journal_errors.h"
#include "workerhttp/journal/journal_file.h"

namespace workerhttp {
namespace {

// This is a minimal execution record for command "c1". Most rows file it under "c1", but
// ExecutionKeyDiffersFromCommand files it under "c2" so that the key no longer matches its
// CommandID.
constexpr char kExecution[] =
    R"({"execution":{"ID":"e1","CommandID":"c1","ClaimID":"k1","Revision":1},"state":"claimed"})";
// This is a minimal pending-report body. Rows such as ReportSequenceRaisedToLastReport show that
// it loads with a null ExitCode.
constexpr char kReport[] = R"({"SessionID":"s1","Status":"completed","ExitCode":null})";

// Builds one queued session event in session "s1" with the given sequence. `extra` is spliced in
// just before "event" and must end with its own comma, as in event(3,
// R"("send_after":9000000000000000000,)").
std::string event(int sequence, const std::string& extra = "") {
  return R"({"sequence":)" + std::to_string(sequence) +
         R"(,"session_id":"s1","batch_id":"worker-1","log_epoch":0,"session_seq":1,)" + extra +
         R"("event":{"actor":"assistant","event_type":"text"}})";
}

// One fixture holds the file text and the exact refusal expected. For a file that loads, it can
// also hold a check that runs on the loaded state.
struct LoadCase {
  std::string name;
  std::string json;
  std::string wantError;  // Empty: loads.
  // The check defaults to empty, so refusal rows and rows with nothing more to assert can leave it
  // out. The test skips an empty check.
  std::function<void(const JournalState&)> check{};
};

// Stands for the journal's path in an expected text.
const std::string kFile = "{file}: ";
// Every counter-limit refusal starts with this prefix. Each row then adds the counter's name (and
// key for per-session sequences), its value, and the limit 4611686018427387903, which is 2^62-1.
const std::string kPastTheLimit = "Worker journal has a sequence counter past its limit: ";

// The rows are built at run time because they concatenate the v6 opening, kExecution, kReport and
// the output of event().
std::vector<LoadCase> loadCases() {
  // This is the opening of a schema-6 object, ending in a comma. Each row appends its members and
  // the closing brace.
  const std::string v6 = R"({"schema_version":6,)";
  return {
      {"Schema2Loads", R"({"schema_version":2})", ""},
      {"Schema6Loads",
       R"({"schema_version":6,"executions":{"c1":)" + std::string(kExecution) + "}}", "",
       [](const JournalState& s) { EXPECT_EQ(s.journalExecutions.at("c1").State, "claimed"); }},
      {"Schema1Refused", R"({"schema_version":1})", "Worker journal is invalid"},
      {"Schema7Refused", R"({"schema_version":7})", "Worker journal is invalid"},
      {"SchemaMissingRefused", R"({})", "Worker journal is invalid"},
      {"NotJSON", "{\"schema_version\":6", "Worker journal is invalid"},
      {"EmptyFile", "", "Worker journal is invalid"},
      {"UnknownKeysIgnored", R"({"schema_version":6,"future":{"x":1}})", ""},
      {"ReceiptsSequencesBoundariesUnchecked",
       v6 + R"("receipts":{" ":{"Sequence":-5}},"sequences":{"":-1},"boundaries":{"":{}}})", "",
       [](const JournalState& s) {
         // Receipts, sequences and boundaries are kept as read. A negative receipt sequence, a
         // negative per-session sequence, blank keys and an empty boundary object all load
         // unchanged.
         EXPECT_EQ(s.receipts.at(" ").Sequence, -5);
         EXPECT_EQ(s.sequences.at(""), -1);
         EXPECT_EQ(s.boundaries.size(), 1u);
       }},
      {"BoundaryTerminalBlankStopReason",
       v6 + R"("boundary_terminals":{"t":{"session_id":"s","boundary_id":"b","command":{"id":"c"},)"
            R"("receipt":{"ID":"r"},"stop_reason":"  "}}})",
       "Worker journal contains an invalid boundary terminal"},
      {"BoundaryTerminalNoReceipt",
       v6 + R"("boundary_terminals":{"t":{"session_id":"s","boundary_id":"b","command":{"id":"c"},)"
            R"("stop_reason":"done"}}})",
       "Worker journal contains an invalid boundary terminal"},
      {"ExecutionKeyDiffersFromCommand", v6 + R"("executions":{"c2":)" + kExecution + "}}",
       "Worker journal contains an invalid execution"},
      {"ExecutionRevisionZero",
       v6 + R"("executions":{"c1":{"execution":{"ID":"e","CommandID":"c1","ClaimID":"k"},)"
            R"("state":"claimed"}}})",
       "Worker journal contains an invalid execution"},
      {"ExecutionUnknownState",
       v6 + R"("executions":{"c1":{"execution":{"ID":"e","CommandID":"c1","ClaimID":"k",)"
            R"("Revision":2},"state":"done"}}})",
       "Worker journal contains an invalid execution"},
      {"ExecutionAnyOutcome",
       v6 + R"("executions":{"c1":{"execution":{"ID":"e","CommandID":"c1","ClaimID":"k",)"
            R"("Revision":2},"state":"recovery_required","outcome":"whatever"}}})",
       ""},
      {"ReportsEqualSequenceRefused",
       v6 + R"("reports":[{"sequence":2,"report":)" + kReport + R"(},{"sequence":2,"report":)" +
           kReport + "}]}",
       "Worker journal contains an invalid report"},
      {"ReportSequenceZeroRefused", v6 + R"("reports":[{"sequence":0,"report":)" + kReport + "}]}",
       "Worker journal contains an invalid report"},
      {"ReportBlankStatusRefused",
       v6 + R"("reports":[{"sequence":1,"report":{"SessionID":"s","Status":" "}}]})",
       "Worker journal contains an invalid report"},
      {"ReportSequenceRaisedToLastReport",
       v6 + R"("report_sequence":5,"reports":[{"sequence":9,"report":)" + kReport + "}]}", "",
       [](const JournalState& s) { EXPECT_EQ(s.reportSequence, 9u); }},
      {"ReportSequenceKeptAboveLastReport",
       v6 + R"("report_sequence":12,"reports":[{"sequence":9,"report":)" + kReport + "}]}", "",
       [](const JournalState& s) { EXPECT_EQ(s.reportSequence, 12u); }},
      {"CursorNextSeqZero", v6 + R"("event_cursors":{"s":{"log_epoch":0,"next_seq":0}}})",
       "Worker journal contains an invalid session event cursor"},
      {"CursorNegativeEpoch", v6 + R"("event_cursors":{"s":{"log_epoch":-1,"next_seq":1}}})",
       "Worker journal contains an invalid session event cursor"},
      {"CursorBlankKey", v6 + R"("event_cursors":{" ":{"log_epoch":0,"next_seq":1}}})",
       "Worker journal contains an invalid session event cursor"},
      {"EventsOutOfOrder", v6 + R"("session_events":[)" + event(2) + "," + event(1) + "]}",
       "Worker journal contains an invalid session event"},
      {"EventBlankActor",
       v6 + R"("session_events":[{"sequence":1,"session_id":"s","batch_id":"b","session_seq":1,)"
            R"("event":{"actor":" ","event_type":"t"}}]})",
       "Worker journal contains an invalid session event"},
      {"EventSessionSeqZero",
       v6 + R"("session_events":[{"sequence":1,"session_id":"s","batch_id":"b",)"
            R"("event":{"actor":"a","event_type":"t"}}]})",
       "Worker journal contains an invalid session event"},
      {"FutureSendAfterLoadsAsOne",
       v6 + R"("event_sequence":1,"session_events":[)" +
           event(3, R"("send_after":9000000000000000000,)") + "," + event(4) + "]}",
       "",
       [](const JournalState& s) {
         // The first event's huge future send_after is stored as 1, and the second event, which
         // has none, keeps 0. event_sequence 1 is raised to the highest queued sequence, 4.
         ASSERT_EQ(s.pendingSessionEvents.size(), 2u);
         EXPECT_EQ(s.pendingSessionEvents[0].SendAfter, 1);
         EXPECT_EQ(s.pendingSessionEvents[1].SendAfter, 0);
         EXPECT_EQ(s.eventSequence, 4u);
       }},
      {"TerminalEventBlankCommand", v6 + R"("terminal_events":{" ":[]}})",
       "Worker journal contains an invalid terminal event command"},
      {"TerminalCommitKeyDiffers",
       v6 + R"("terminal_commits":{"c1":{"identity":"terminal-1","outcome":"failed",)"
            R"("execution":{"CommandID":"c2"}}}})",
       "Worker journal contains an invalid terminal commit"},
      {"TerminalCommitNoOutcome",
       v6 +
           R"("terminal_commits":{"c1":{"identity":"terminal-1","execution":{"CommandID":"c1"}}}})",
       "Worker journal contains an invalid terminal commit"},
      {"OrphanTerminalEventsPromotedAndSorted",
       v6 + R"("session_events":[)" + event(2) + "," + event(6) + R"(],"terminal_events":{"c1":[)" +
           event(5) + "," + event(1) + R"(],"c2":[)" + event(4) +
           R"(]},"terminal_commits":{"c2":{"identity":"terminal-2","outcome":"succeeded",)"
           R"("execution":{"CommandID":"c2"}}}})",
       "",
       [](const JournalState& s) {
         // Events staged under "c1", which has no terminal commit, are orphans. Their sequences 5
         // and 1 join the queue and are sorted with 2 and 6 into 1, 2, 5, 6. The entry for "c1" is
         // then gone, while "c2", which has a commit, keeps its one staged event.
         std::vector<std::uint64_t> sequences;
         for (const journalSessionEvent& e : s.pendingSessionEvents)
           sequences.push_back(e.Sequence);
         EXPECT_EQ(sequences, (std::vector<std::uint64_t>{1, 2, 5, 6}));
         EXPECT_FALSE(s.pendingTerminalEvents.contains("c1"));
         ASSERT_TRUE(s.pendingTerminalEvents.contains("c2"));
         EXPECT_EQ(s.pendingTerminalEvents.at("c2").size(), 1u);
       }},
      {"OrphanSharingAQueuedSequenceRefused",
       v6 + R"("session_events":[)" + event(1) + R"(],"terminal_events":{"c1":[)" + event(1) +
           "]}}",
       "Worker journal contains an invalid session event"},
      {"OrphanWithBlankActorRefused",
       v6 + R"("terminal_events":{"c1":[{"sequence":1,"session_id":"s","batch_id":"b",)"
            R"("session_seq":1,"event":{"actor":" ","event_type":"t"}}]}})",
       "Worker journal contains an invalid session event"},
      {"CounterStaysAboveStagedAndCommittedEvents",
       v6 + R"("event_sequence":1,"terminal_events":{"c2":[)" + event(7) +
           R"(]},"terminal_commits":{"c2":{"identity":"terminal-2","outcome":"succeeded",)"
           R"("execution":{"CommandID":"c2"},"events":[)" +
           event(9) + "]}}}",
       "", [](const JournalState& s) { EXPECT_EQ(s.eventSequence, 9u); }},
      // A counter refused at load names the file. Past the limit the save shares it is
      // refused, up to 2^64-1, which would wrap on the next number it hands out.
      {"EventSequenceAtTheWrapRefused", v6 + R"("event_sequence":18446744073709551615})",
       kFile + kPastTheLimit + "event_sequence 18446744073709551615 is over 4611686018427387903"},
      {"ReportSequenceAtTheWrapRefused", v6 + R"("report_sequence":18446744073709551615})",
       kFile + kPastTheLimit + "report_sequence 18446744073709551615 is over 4611686018427387903"},
      {"EventSequenceAtTheSignedMaximumRefused", v6 + R"("event_sequence":9223372036854775807})",
       kFile + kPastTheLimit + "event_sequence 9223372036854775807 is over 4611686018427387903"},
      {"ReportSequenceAtTheSignedMaximumRefused", v6 + R"("report_sequence":9223372036854775807})",
       kFile + kPastTheLimit + "report_sequence 9223372036854775807 is over 4611686018427387903"},
      {"SessionStateSequenceAtItsLimitRefused",
       v6 + R"("sequences":{"s0":1,"s1":9223372036854775807}})",
       kFile + kPastTheLimit + R"(sequences "s1" 9223372036854775807 is over 4611686018427387903)"},
      {"EventSequenceOnePastTheLimitRefused", v6 + R"("event_sequence":4611686018427387904})",
       kFile + kPastTheLimit + "event_sequence 4611686018427387904 is over 4611686018427387903"},
      {"QueuedEventPastTheLimitRefused",
       v6 + R"("session_events":[{"sequence":18446744073709551615,"session_id":"s1",)"
            R"("batch_id":"b","session_seq":1,"event":{"actor":"a","event_type":"t"}}]})",
       kFile + kPastTheLimit + "event_sequence 18446744073709551615 is over 4611686018427387903"},
      {"CommittedEventPastTheLimitRefused",
       v6 + R"("terminal_commits":{"c2":{"identity":"terminal-2","outcome":"succeeded",)"
            R"("execution":{"CommandID":"c2"},"events":[{"sequence":9223372036854775807,)"
            R"("session_id":"s1","batch_id":"b","session_seq":1,)"
            R"("event":{"actor":"a","event_type":"t"}}]}}})",
       kFile + kPastTheLimit + "event_sequence 9223372036854775807 is over 4611686018427387903"},
      {"PendingReportPastTheLimitRefused",
       v6 + R"("reports":[{"sequence":9223372036854775807,"report":)" + kReport + "}]}",
       kFile + kPastTheLimit + "report_sequence 9223372036854775807 is over 4611686018427387903"},
      {"CountersAtTheLimitLoad",
       v6 + R"("report_sequence":4611686018427387903,"event_sequence":4611686018427387903,)"
            R"("sequences":{"s1":4611686018427387903}})",
       "",
       [](const JournalState& s) {
         // At exactly the limit every counter loads, including the per-session sequence, which is
         // compared as a signed value.
         EXPECT_EQ(s.eventSequence, 4611686018427387903u);
         EXPECT_EQ(s.reportSequence, 4611686018427387903u);
         EXPECT_EQ(s.sequences.at("s1"), 4611686018427387903);
       }},
      // Lists and maps are read an element at a time, with the same rules.
      {"ListWhereAMapBelongsRefused", v6 + R"("executions":[]})", "Worker journal is invalid"},
      {"EmptyMapWhereAListBelongsRefused", v6 + R"("session_events":{}})",
       "Worker journal is invalid"},
      {"MalformedElementRefused", v6 + R"("session_events":[)" + event(1) + ",]}",
       "Worker journal is invalid"},
      {"RepeatedMemberRefused",
       v6 + R"("session_events":[)" + event(1) + R"(],"session_events":[)" + event(2) + "]}",
       "Worker journal is invalid"},
      {"NullElementReadsAsZeroValue", v6 + R"("sequences":{"s":null}})", "",
       [](const JournalState& s) { EXPECT_EQ(s.sequences.at("s"), 0); }},
      {"EventsOfEveryListKeptInOrder",
       v6 + R"("session_events":[)" + event(1) + "," + event(2) + "," + event(3) + "]}", "",
       [](const JournalState& s) {
         // Three events keep their file order. An event_sequence absent from the file is raised to
         // the last queued sequence, 3.
         ASSERT_EQ(s.pendingSessionEvents.size(), 3u);
         EXPECT_EQ(s.pendingSessionEvents[2].Sequence, 3u);
         EXPECT_EQ(s.eventSequence, 3u);
       }},
      // The checks run in a fixed order: a file with two faults reports the first kind.
      {"BoundaryTerminalCheckedBeforeExecutions",
       v6 + R"("executions":{"x":{}},"boundary_terminals":{"t":{}}})",
       "Worker journal contains an invalid boundary terminal"},
  };
}

// Parameterized over loadCases(). Each row runs as its own test, named by its name field.
class JournalLoadTest : public ::testing::TestWithParam<LoadCase> {};

// Writes the row's text as journal.json in a fresh temporary directory and opens it with
// Journal::Open. It then compares either the refusal message or the loaded state.
TEST_P(JournalLoadTest, LoadsOrRefusesWithTheExactText) {
  const LoadCase& c = GetParam();
  testsupport::TempDir dir;
  std::filesystem::path path = dir.path() / "journal.json";
  testsupport::WriteFileText(path, c.json);
  auto journal = Journal::Open(path.string());
  if (!c.wantError.empty()) {
    std::string want = c.wantError;
    // Replaces only "{file}" with the real path and keeps the ": " after it. Replacing
    // kFile.size() - 2 characters, that is 6 of the 8 in "{file}: ", leaves "<path>: " in front of
    // the message.
    if (want.starts_with(kFile)) want.replace(0, kFile.size() - 2, path.string());
    ASSERT_FALSE(journal.has_value());
    EXPECT_EQ(journal.error().message(), want);
    // A refused load gives the owner lock back at once, and leaves the file as it was.
    EXPECT_TRUE(Journal::Open(dir.path().string() + "/other.json").has_value());
    // A second Open of the same file must fail with the same text. The byte comparison after it
    // requires the file's contents to be unchanged.
    auto retry = Journal::Open(path.string());
    EXPECT_EQ(retry.error().message(), want);
    // With value_or(""), a deleted file would compare as empty. So only the EmptyFile row could
    // pass if the file were removed.
    EXPECT_EQ(testsupport::ReadFileText(path).value_or(""), c.json);
    return;
  }
  ASSERT_TRUE(journal.has_value()) << journal.error().message();
  // The loaded state is read while holding the journal's own mutex.
  std::lock_guard<std::mutex> lock((*journal)->Mu());
  if (c.check) c.check((*journal)->State());
  // Whatever loads is saved as a file that loads again to the same state.
  auto again = DecodeJournal(EncodeJournal((*journal)->State()));
  ASSERT_TRUE(again.has_value()) << again.error().message();
  EXPECT_EQ(*again, (*journal)->State());
}

// Test names come from each row's name field, so every name must be unique and made only of
// letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Fixtures, JournalLoadTest, ::testing::ValuesIn(loadCases()),
                         [](const auto& row) { return row.param.name; });

// One filesystem fixture: `make` shapes the path before Open, and wantError names the refusal
// expected.
struct FileCase {
  const char* name;
  std::function<void(const std::filesystem::path& journal)> make;
  const char* wantError;  // nullptr: loads.
};

// A journal must be a regular file with no group or other permission bits. Modes 0600 and 0400
// load, while 0640 and 0601 are refused. A symlink is refused even when its target is a valid
// journal, and a missing file opens without error.
TEST(JournalFileRulesTest, OwnerPrivateRegularFileOnly) {
  const FileCase cases[] = {
      {"Missing", [](const std::filesystem::path&) {}, nullptr},
      {"Mode0600",
       [](const std::filesystem::path& p) {
         testsupport::WriteFileText(p, R"({"schema_version":6})");
       },
       nullptr},
      {"Mode0400",
       [](const std::filesystem::path& p) {
         testsupport::WriteFileText(p, R"({"schema_version":6})");
         ::chmod(p.c_str(), 0400);
       },
       nullptr},
      {"Mode0640",
       [](const std::filesystem::path& p) {
         testsupport::WriteFileText(p, R"({"schema_version":6})");
         ::chmod(p.c_str(), 0640);
       },
       "Worker journal must be an owner-private regular file"},
      {"Mode0601",
       [](const std::filesystem::path& p) {
         testsupport::WriteFileText(p, R"({"schema_version":6})");
         ::chmod(p.c_str(), 0601);
       },
       "Worker journal must be an owner-private regular file"},
      {"SymlinkToValidJournal",
       [](const std::filesystem::path& p) {
         std::filesystem::path target = p.parent_path() / "real.json";
         testsupport::WriteFileText(target, R"({"schema_version":6})");
         // p itself becomes the link. Because the target is a valid owner-private journal, only
         // the link can cause the refusal.
         std::filesystem::create_symlink(target, p);
       },
       "Worker journal must be an owner-private regular file"},
      {"Directory", [](const std::filesystem::path& p) { std::filesystem::create_directory(p); },
       "Worker journal must be an owner-private regular file"},
  };
  // Each row gets its own temporary directory, so files left by one row cannot affect the next.
  for (const FileCase& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::TempDir dir;
    std::filesystem::path path = dir.path() / "journal.json";
    c.make(path);
    auto journal = Journal::Open(path.string());
    if (c.wantError == nullptr) {
      EXPECT_TRUE(journal.has_value()) << journal.error().message();
      continue;
    }
    ASSERT_FALSE(journal.has_value());
    EXPECT_EQ(journal.error().message(), c.wantError);
    // Besides the text, every refusal in this table must carry the ErrJournalNotPrivate kind.
    EXPECT_TRUE(base::Is(journal.error(), ErrJournalNotPrivate));
  }
}

// Filesystem errors are wrapped with the step that failed, then the system call, the path and the
// operating-system reason.
TEST(JournalFileRulesTest, FailuresNameTheStep) {
  testsupport::TempDir dir;
  testsupport::WriteFileText(dir.path() / "file", "x");
  // A path through a regular file cannot be inspected (ENOTDIR), and neither can its
  // lock file be opened, which the owner tries first.
  std::string through = (dir.path() / "file" / "journal.json").string();
  // Reading the file directly reaches the lstat step, so the error names "inspect" and the journal
  // path.
  auto read = readJournalFile(through);
  ASSERT_FALSE(read.has_value());
  EXPECT_EQ(read.error().message(),
            "inspect Worker journal: lstat " + through + ": not a directory");
  // Journal::Open opens the lock file before it inspects the journal. Its error therefore names
  // the "<path>.lock" file and the open call instead.
  auto journal = Journal::Open(through);
  ASSERT_FALSE(journal.has_value());
  EXPECT_EQ(journal.error().message(),
            "open Worker journal lock: open " + through + ".lock: not a directory");
}

}  // namespace
}  // namespace workerhttp
