// Golden bytes of every journal record and of a whole journal file, and the decoders'
// round trips and refusals.
#include "workerhttp/journal/journal_records.h"

#include <gtest/gtest.h>

#include <functional>

#include <nlohmann/json.hpp>

#include "base/json/reader.h"
#include "base/json/writer.h"
#include "workerhttp/journal/journal_decode.h"
#include "workerhttp/journal/journal_sample.h"
#include "workerhttp/journal/journal_state.h"

namespace workerhttp {
namespace {

using testing_support::SampleEvent;
using testing_support::SampleExecution;
using testing_support::SampleJournalState;
using testing_support::SampleReport;

// Writes one record into a fresh writer and returns its bytes, so a case compares exact text, key
// order included.
template <class Record>
std::string encode(const Record& record) {
  base::json::Writer writer;
  record.WriteJSON(writer);
  return writer.Take();
}

// `encode` is a closure so a case can build its record when run and capture locals such as `bare`
// and `terminal`.
struct GoldenCase {
  const char* name;
  std::function<std::string()> encode;
  std::string want;
};

TEST(JournalRecordsTest, GoldenBytes) {
  // Only ID and State are set, so the golden text shows the defaults: zeros, empty strings, and
  // null for the absent lists.
  boundaryState bare{.ID = "b", .State = "successor_open"};
  // The sample holds one pending boundary terminal; `begin()` takes it.
  journalBoundaryTerminal terminal = SampleJournalState().pendingBoundaryTerminals.begin()->second;
  const GoldenCase cases[] = {
      {"Receipt", [] { return encode(receipt{.Sequence = 7, .ObservedAt = "t"}); },
       R"({"Sequence":7,"ObservedAt":"t"})"},
      {"ExecutionOutcomeOmittedWhenEmpty",
       [] {
         // The Outcome is left empty, and the golden text has no "outcome" key.
         return encode(journalExecution{.Execution = SampleExecution("c"), .State = "claimed"});
       },
       R"({"execution":{"ID":"exec-c","WorkerID":"worker-1","SessionID":"session-1",)"
       R"("CommandID":"c","RuntimeID":"runtime-1","RouteGeneration":3,"ClaimID":"claim-1",)"
       R"("Revision":4},"state":"claimed"})"},
      {"ExecutionWithOutcome",
       [] { return encode(journalExecution{.State = "terminal_pending", .Outcome = "cancelled"}); },
       R"({"execution":{"ID":"","WorkerID":"","SessionID":"","CommandID":"","RuntimeID":"",)"
       R"("RouteGeneration":0,"ClaimID":"","Revision":0},"state":"terminal_pending",)"
       R"("outcome":"cancelled"})"},
      {"BoundaryAbsentListsAreNull", [&] { return encode(bare); },
       R"({"id":"b","state":"successor_open","version":0,"turn_epoch":0,"sealed_input_seq":0,)"
       R"("successor_token_id":"","input_seqs":null,"result_receipt":null})"},
      {"BoundaryFull", [] { return encode(SampleJournalState().boundaries["boundary-1"]); },
       R"({"id":"boundary-1","session_id":"session-1","state":"inputs_progress","version":5,)"
       R"("turn_epoch":2,"sealed_input_seq":9,"successor_token_id":"token-1","input_seqs":[8,9],)"
       R"("result_receipt":{"receipt_id":"receipt-1","provider":"claude",)"
       R"("native_session_id":"native-1","context_revision":"rev-1"}})"},
      {"ReportEveryMemberExitCodeNull",
       [] { return encode(journalReport{.Sequence = 3, .Report = workercore::Report{}}); },
       R"({"sequence":3,"report":{"SessionID":"","CommandID":"","Status":"","WorkerID":"",)"
       R"("RuntimeID":"","RouteGeneration":0,"StartCommandID":"","StartupState":"",)"
       R"("WorkerStateSeq":0,"WorkerObservedAt":"","FinalResponse":"",)"
       R"("AgentTurnDurationMS":0,"NativeSessionID":"","ExitCode":null,"ErrorType":"",)"
       R"("ErrorMessage":"","ErrorDetail":""}})"},
      {"ReportExitCodeZeroWritten",
       [] {
         // ExitCode is optional. Set to 0, it must be written as 0, unlike the unset case above,
         // which writes null.
         workercore::Report report;
         report.ExitCode = 0;
         base::json::Writer writer;
         WriteReportRecord(writer, report);
         // Only the ExitCode member is compared, so the rest of the report's bytes do not matter
         // here.
         return nlohmann::json::parse(writer.Take())["ExitCode"].dump();
       },
       "0"},
      {"Cursor", [] { return encode(eventCursor{.LogEpoch = 0, .NextSeq = 1}); },
       R"({"log_epoch":0,"next_seq":1})"},
      {"SealedEventOmitsSendAfter", [] { return encode(SampleEvent(3, "s", 0)); },
       R"({"sequence":3,"session_id":"s","batch_id":"worker-0123456789abcdef0123456789abcdef",)"
       R"("log_epoch":2,"session_seq":13,"event":{"event_ts":"2026-01-02T03:04:05.5Z",)"
       R"("actor":"assistant","event_type":"tool_call","text":"run \u003cls\u003e \u0026 \u2028done",)"
       R"("tool_name":"bash","payload":{"a":{"nested":true},"z":1}}})"},
      {"OpenEventKeepsSendAfter",
       [] {
         // A nonzero SendAfter is written first, as "send_after". The sealed case above, with
         // SendAfter 0, leaves it out.
         journalSessionEvent event;
         event.SendAfter = 1712345678000000000;
         workercore::SessionEvent body;
         body.Actor = "user";
         body.Type = "user_message";
         // The body sets only Actor and Type, and the golden event shows only those two keys.
         event.Event = encodedSessionEvent(body);
         return encode(event);
       },
       R"({"send_after":1712345678000000000,"sequence":0,"session_id":"","batch_id":"",)"
       R"("log_epoch":0,"session_seq":0,"event":{"actor":"user","event_type":"user_message"}})"},
      {"BoundaryTerminalWithoutCapability",
       [&] {
         journalBoundaryTerminal withCapability = terminal;
         // The capability is set here, yet the golden text has no "session_capability" key.
         withCapability.Command.SessionCapability = secret::NewValue("cap-secret");
         return encode(withCapability);
       },
       R"({"session_id":"session-1","boundary_id":"boundary-1","command":{"id":"cmd-4",)"
       R"("session_id":"session-1","type":"input","tool":"","model":"","thinking_depth":"",)"
       R"("service_tier":"","dir":"","temporary_dir":false,"prompt":"fix the tests",)"
       R"("prompt_origin":"","resume_id":"","dangerous":false,"profile_id":"",)"
       R"("tool_homes":null,"worker_route_generation":0,"runtime_id":"","prewarm":false,)"
       R"("execution_id":"","execution_revision":0,"execution_claim_id":"","boundary_id":"",)"
       R"("input_seq":0,"event_cursor_version":"","log_epoch":0,"latest_seq":0},)"
       R"("receipt":{"ID":"native-receipt-1"},"stop_reason":"interrupted"})"},
      {"TerminalCommitEventsOmittedWhenEmpty",
       [] {
         journalTerminalCommit commit;
         commit.Identity = "terminal-x";
         commit.Outcome = "succeeded";
         std::string bytes = encode(commit);
         // The bytes are reduced to whether an "events" key appears at all, so no other member
         // affects the case.
         return std::string(bytes.find("\"events\"") == std::string::npos ? "none" : "events");
       },
       "none"},
  };
  for (const GoldenCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.encode(), c.want);
  }
}

// Receipts are inserted as "b" then "a" but written as "a" then "b", so map members come out
// sorted by key.
TEST(JournalRecordsTest, WholeJournalGolden) {
  JournalState state;
  state.reportSequence = 4;
  state.sequences["s"] = 2;
  state.receipts["b"] = receipt{.Sequence = 2, .ObservedAt = "t2"};
  state.receipts["a"] = receipt{.Sequence = 1, .ObservedAt = "t1"};
  state.eventCursors["s"] = eventCursor{.LogEpoch = 1, .NextSeq = 2};
  EXPECT_EQ(EncodeJournal(state),
            R"({"schema_version":6,"receipts":{"a":{"Sequence":1,"ObservedAt":"t1"},)"
            R"("b":{"Sequence":2,"ObservedAt":"t2"}},"sequences":{"s":2},"report_sequence":4,)"
            R"("event_cursors":{"s":{"log_epoch":1,"next_seq":2}}})");
  // With nothing set, only the schema version is written.
  EXPECT_EQ(EncodeJournal(JournalState{}), R"({"schema_version":6})");
}

TEST(JournalRecordsTest, KeyOrderFollowsTheFormat) {
  std::vector<std::string> keys;
  // `RawMembers` yields the top-level members in file order. The sample sets all thirteen members
  // listed below.
  auto members = base::json::RawMembers(EncodeJournal(SampleJournalState()));
  ASSERT_TRUE(members.has_value());
  for (const auto& [key, raw] : *members) keys.push_back(key);
  EXPECT_EQ(keys,
            (std::vector<std::string>{"schema_version", "receipts", "sequences", "executions",
                                      "boundaries", "reports", "report_sequence", "event_cursors",
                                      "session_events", "event_sequence", "boundary_terminals",
                                      "terminal_events", "terminal_commits"}));
}

TEST(JournalRecordsTest, DecodeRoundTripsTheSample) {
  JournalState state = SampleJournalState();
  base::Result<JournalState> decoded = DecodeJournal(EncodeJournal(state));
  ASSERT_TRUE(decoded.has_value()) << decoded.error().message();
  EXPECT_EQ(*decoded, state);
  // Re-encoding the decoded state must give the same bytes, not only an equal state.
  EXPECT_EQ(EncodeJournal(*decoded), EncodeJournal(state));
}

TEST(JournalRecordsTest, DecodedCommandHasNoCapability) {
  std::string bytes = EncodeJournal(SampleJournalState());
  auto value = nlohmann::json::parse(bytes);
  // The key names the sample's one boundary terminal, and the capability is injected into its
  // command.
  value["boundary_terminals"]["go-worker-boundary-terminal-abc"]["command"]["session_capability"] =
      "cap-secret";
  base::Result<JournalState> decoded = DecodeJournal(value.dump());
  ASSERT_TRUE(decoded.has_value()) << decoded.error().message();
  EXPECT_TRUE(decoded->pendingBoundaryTerminals.begin()->second.Command.SessionCapability.Empty());
  // The decoder drops the capability, so it never reaches a later save.
  EXPECT_EQ(EncodeJournal(*decoded).find("cap-secret"), std::string::npos);
}

struct TypeFaultCase {
  const char* name;
  const char* json;
};

// Each case gives a member the wrong kind of value: a fraction or a negative where an integer or
// unsigned is required, text for a number, an object where a list belongs, a list where an object
// belongs, or a whole file that is not a single object.
TEST(JournalRecordsTest, TypeFaultsMakeTheFileInvalid) {
  const TypeFaultCase cases[] = {
      {"FractionalRevision",
       R"({"schema_version":6,"executions":{"c":{"execution":{"ID":"e","CommandID":"c",)"
       R"("ClaimID":"k","Revision":1.5},"state":"claimed"}}})"},
      {"NegativeUnsignedSequence",
       R"({"schema_version":6,"reports":[{"sequence":-1,"report":{"SessionID":"s","Status":"x"}}]})"},
      {"ExitCodeText",
       R"({"schema_version":6,"reports":[{"sequence":1,"report":{"SessionID":"s","Status":"x",)"
       R"("ExitCode":"1"}}]})"},
      {"InputSeqsNotAList", R"({"schema_version":6,"boundaries":{"b":{"input_seqs":{}}}})"},
      {"PayloadNotAnObject",
       R"({"schema_version":6,"session_events":[{"sequence":1,"session_id":"s","batch_id":"b",)"
       R"("session_seq":1,"event":{"actor":"a","event_type":"t","payload":[1]}}]})"},
      {"TerminalEventsNotAList", R"({"schema_version":6,"terminal_events":{"c":{}}})"},
      {"SchemaAsText", R"({"schema_version":"6"})"},
      {"TopLevelArray", R"([])"},
      {"TrailingData", R"({"schema_version":6} {})"},
  };
  for (const TypeFaultCase& c : cases) {
    SCOPED_TRACE(c.name);
    base::Result<JournalState> decoded = DecodeJournal(c.json);
    ASSERT_FALSE(decoded.has_value());
    // Every type fault gives the same single message; the message does not name the member that
    // failed.
    EXPECT_EQ(decoded.error().message(), "Worker journal is invalid");
  }
}

}  // namespace
}  // namespace workerhttp
