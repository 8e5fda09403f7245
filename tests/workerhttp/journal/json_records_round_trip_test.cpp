// Every record with a declared JSON form in workercore and the journal, filled
// member by member and sent through its own writer and reader.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/json_round_trip.h"
#include "workercore/agent_home.h"
#include "workercore/agent_profile.h"
#include "workercore/attachment.h"
#include "workercore/command.h"
#include "workercore/model_catalog.h"
#include "workercore/session_event.h"
#include "workerhttp/journal/journal_records.h"
#include "workerhttp/journal/journal_state.h"

namespace workerhttp {
namespace {

using testsupport::ExpectJSONRoundTrip;

// Sets every member of the attachment to a value other than its default, so a writer or reader
// that drops or misnames any one member makes the round trip fail.
workercore::Attachment fullAttachment() {
  return {.FileID = "file-1", .Name = "notes.txt", .Mime = "text/plain", .Size = 12};
}

// SessionCapability is left empty: it is read only, never written.
workercore::Command fullCommand() {
  // The second attachment is left at its defaults, so a default attachment inside a list is
  // covered too. The tool homes include an empty path for "claude", so an empty map value must
  // survive. The prompt carries angle brackets and an ampersand, which must come back exactly as
  // written.
  return {.SessionCapability = {},
          .ID = "cmd-1",
          .SessionID = "session-1",
          .Type = "start",
          .Tool = "codex",
          .Model = "m",
          .ThinkingDepth = "high",
          .ServiceTier = "fast",
          .Directory = "/work",
          .TemporaryDir = true,
          .Prompt = "fix <it> & go",
          .PromptOrigin = "human_chat_v1",
          .Attachments = {fullAttachment(), {}},
          .ResumeID = "resume-1",
          .Dangerous = true,
          .ProfileID = "profile-1",
          .ProfileIDs = {"profile-1", "profile-2"},
          .ToolHomes = std::map<std::string, std::string>{{"codex", "/h/codex"}, {"claude", ""}},
          .RouteGeneration = 3,
          .RuntimeID = "runtime-1",
          .Prewarm = true,
          .ExecutionID = "exec-1",
          .ExecutionRevision = 4,
          .ExecutionClaimID = "claim-1",
          .BoundaryID = "boundary-1",
          .InputSeq = 5,
          .EventCursorVersion = "v1",
          .LogEpoch = 6,
          .LatestSeq = 7};
}

// DeliveryDelay is left zero: it never leaves the process.
workercore::SessionEvent fullSessionEvent() {
  // The timestamp has a fractional second and the payload is a JSON value with a nested object, so
  // both must come back unchanged through the event's writer and reader.
  return {.EventAt = "2026-01-02T03:04:05.5Z",
          .Actor = "assistant",
          .Type = "tool_call",
          .Text = "ran",
          .ToolName = "bash",
          .Status = "ok",
          .Payload = nlohmann::json{{"z", 1}, {"a", {{"nested", true}}}}};
}

// Reused inside the catalog's tier map, so a service tier is checked both on its own and nested.
workercore::ServiceTier fullServiceTier() {
  return {.ID = "flex", .Name = "Flex", .Description = "cheaper, slower"};
}

// Fills the model list and both per-model maps (thinking levels and service tiers).
// WorkercoreRecords sends the Thinking and ServiceTier parts through alone as well as inside the
// whole catalog.
workercore::ModelCatalog fullModelCatalog() {
  return {.Status = "ok",
          .Source = "probe",
          .FetchedAt = "2026-01-02T03:04:05Z",
          .Reason = "refreshed",
          .Models = std::vector<std::string>{"m1", "m2"},
          .Thinking = {.Status = "ok", .Reason = "r", .Levels = {{"m1", {"low", "high"}}}},
          .ServiceTier = {.Status = "ok", .Reason = "r", .Tiers = {{"m1", {fullServiceTier()}}}}};
}

// Uses the same IDs, route generation and revision as fullCommand, so records that nest both hold
// values that agree.
workercore::Execution fullExecution() {
  return {.ID = "exec-1",
          .WorkerID = "worker-1",
          .SessionID = "session-1",
          .CommandID = "cmd-1",
          .RuntimeID = "runtime-1",
          .RouteGeneration = 3,
          .ClaimID = "claim-1",
          .Revision = 4};
}

// Gives every member a value, including a non-zero exit code and all three error fields, so losing
// any one of them shows in the round trip.
workercore::Report fullReport() {
  return {.SessionID = "session-1",
          .CommandID = "cmd-1",
          .Status = "completed",
          .WorkerID = "worker-1",
          .RuntimeID = "runtime-1",
          .RouteGeneration = 3,
          .StartCommandID = "cmd-0",
          .StartupState = "native_started",
          .WorkerStateSeq = 8,
          .WorkerObservedAt = "2026-01-02T03:04:05Z",
          .FinalResponse = "done",
          .AgentTurnDurationMS = 1500,
          .NativeSessionID = "native-1",
          .ExitCode = 2,
          .ErrorType = "agent_start_failed",
          .ErrorMessage = "message",
          .ErrorDetail = "detail"};
}

// Event holds the session event already encoded by encodedSessionEvent, so this record nests the
// event's JSON form rather than the struct. SendAfter, Sequence, LogEpoch and SessionSeq get
// distinct numbers, so two swapped fields would show.
journalSessionEvent fullJournalSessionEvent() {
  return {.SendAfter = 1,
          .Sequence = 3,
          .SessionID = "session-1",
          .BatchID = "batch-1",
          .LogEpoch = 2,
          .SessionSeq = 13,
          .Event = encodedSessionEvent(fullSessionEvent())};
}

// ResultReceipt is set so that JournalRecords can dereference it and round-trip the receipt on its
// own as well as inside the boundary.
boundaryState fullBoundaryState() {
  return {.ID = "boundary-1",
          .SessionID = "session-1",
          .State = "inputs_progress",
          .Version = 5,
          .TurnEpoch = 2,
          .SealedInputSeq = 9,
          .SuccessorTokenID = "token-1",
          .InputSeqs = std::vector<std::int64_t>{8, 9},
          .ResultReceipt = boundaryResultReceipt{.ReceiptID = "receipt-1",
                                                 .Provider = "claude",
                                                 .NativeSessionID = "native-1",
                                                 .ContextRevision = "rev-1"}};
}

// Nests the full command, so the command's JSON form is also checked inside a terminal record.
journalBoundaryTerminal fullBoundaryTerminal() {
  return {.SessionID = "session-1",
          .BoundaryID = "boundary-1",
          .Command = fullCommand(),
          .Receipt = {.ID = "native-receipt-1"},
          .StopReason = "interrupted"};
}

// Nests an execution, a report and one journal session event, each built by the helpers above.
journalTerminalCommit fullTerminalCommit() {
  return {.Identity = "terminal-1",
          .Execution = fullExecution(),
          .Outcome = "failed",
          .Report = fullReport(),
          .Events = {fullJournalSessionEvent()}};
}

// Gives each map and queue named here one entry built from the helpers above, so JournalFile runs
// the file's writer and reader over nested records of every kind these tests build.
JournalState fullJournalState() {
  return {.receipts = {{"cmd-1", receipt{.Sequence = 7, .ObservedAt = "2026-01-02T03:04:05Z"}}},
          .sequences = {{"session-1", 7}},
          .journalExecutions = {{"cmd-1", journalExecution{.Execution = fullExecution(),
                                                           .State = "running",
                                                           .Outcome = "succeeded"}}},
          .boundaries = {{"boundary-1", fullBoundaryState()}},
          .pendingReports = {journalReport{.Sequence = 2, .Report = fullReport()}},
          .reportSequence = 6,
          .eventCursors = {{"session-1", eventCursor{.LogEpoch = 2, .NextSeq = 30}}},
          .pendingSessionEvents = {fullJournalSessionEvent()},
          .eventSequence = 9,
          .pendingBoundaryTerminals = {{"terminal-key", fullBoundaryTerminal()}},
          .pendingTerminalEvents = {{"cmd-2", {fullJournalSessionEvent()}}},
          .pendingTerminalCommits = {{"cmd-2", fullTerminalCommit()}}};
}

// Each record goes through ExpectJSONRoundTrip. AgentHome and AgentProfile are built inline
// because no other record here nests them.
TEST(JSONRecordsRoundTripTest, WorkercoreRecords) {
  ExpectJSONRoundTrip(fullAttachment());
  ExpectJSONRoundTrip(fullCommand());
  ExpectJSONRoundTrip(fullSessionEvent());
  ExpectJSONRoundTrip(fullServiceTier());
  ExpectJSONRoundTrip(fullModelCatalog().Thinking);
  ExpectJSONRoundTrip(fullModelCatalog().ServiceTier);
  ExpectJSONRoundTrip(fullModelCatalog());
  ExpectJSONRoundTrip(workercore::AgentHome{.Tool = "codex",
                                            .Name = "default",
                                            .Path = "/h/codex",
                                            .Default = true,
                                            .Exists = true,
                                            .Authenticated = true,
                                            .Mtime = 1712345678});
  ExpectJSONRoundTrip(workercore::AgentProfile{.ID = "profile-1",
                                               .WorkerID = "worker-1",
                                               .Tool = "codex",
                                               .Name = "work",
                                               .HomePath = "/h/codex"});
}

// The boundary's result receipt is dereferenced from fullBoundaryState, so it is tested with the
// same values it has when nested.
TEST(JSONRecordsRoundTripTest, JournalRecords) {
  ExpectJSONRoundTrip(receipt{.Sequence = 7, .ObservedAt = "2026-01-02T03:04:05Z"});
  ExpectJSONRoundTrip(
      journalExecution{.Execution = fullExecution(), .State = "running", .Outcome = "succeeded"});
  ExpectJSONRoundTrip(*fullBoundaryState().ResultReceipt);
  ExpectJSONRoundTrip(fullBoundaryState());
  ExpectJSONRoundTrip(journalReport{.Sequence = 2, .Report = fullReport()});
  ExpectJSONRoundTrip(eventCursor{.LogEpoch = 2, .NextSeq = 30});
  ExpectJSONRoundTrip(fullJournalSessionEvent());
  ExpectJSONRoundTrip(fullBoundaryTerminal());
  ExpectJSONRoundTrip(fullTerminalCommit());
}

// The whole state goes through EncodeJournal and ReadJournalFile rather than one record's writer
// and reader. The read result also carries the schema version found in the file, which must equal
// kJournalSchema.
TEST(JSONRecordsRoundTripTest, JournalFile) {
  JournalState full = fullJournalState();
  base::Result<persistedJournal> read = ReadJournalFile(EncodeJournal(full));
  // ASSERT ends the test on a read error, because the checks below dereference read.
  ASSERT_TRUE(read) << read.error().message();
  EXPECT_EQ(read->SchemaVersion, kJournalSchema);
  EXPECT_TRUE(read->State == full);
}

}  // namespace
}  // namespace workerhttp
