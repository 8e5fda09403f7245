// The terminal commit's identity and body, and the worker-report body, byte for byte.
#include "workerhttp/execution/terminal_commit.h"

#include <gtest/gtest.h>

#include "base/json/writer.h"
#include "base/system/hash.h"

namespace workerhttp {
namespace {

// Staged journal event whose journal Sequence (seq + 10) differs from its SessionSeq, so the
// expected body shows that SessionSeq alone feeds first_seq, last_seq, session_seq and stream_seq.
// ToolName is set so the body shows that no tool_name member is written.
journalSessionEvent stagedEvent(std::int64_t seq, std::string text) {
  journalSessionEvent event;
  event.Sequence = static_cast<std::uint64_t>(seq) + 10;
  event.SessionID = "s1";
  event.BatchID = "worker-b" + std::to_string(seq);
  event.LogEpoch = 2;
  event.SessionSeq = seq;
  workercore::SessionEvent body;
  body.EventAt = "2026-01-01T00:00:00Z";
  body.Actor = "assistant";
  body.Type = "assistant_message";
  body.Text = std::move(text);
  body.ToolName = "never-sent";
  event.Event = encodedSessionEvent(body);
  return event;
}

journalTerminalCommit commit() {
  journalTerminalCommit made;
  made.Identity = "terminal-0123";
  // In order: ID, WorkerID, SessionID, CommandID, RuntimeID, RouteGeneration, ClaimID, Revision,
  // as the hashed execution JSON spells out; Revision 4 is written as expected_revision in the
  // body.
  made.Execution = {"e1", "w1", "s1", "c1", "rt-1", 3, "claim-1", 4};
  made.Outcome = "succeeded";
  made.Report.SessionID = "s1";
  made.Report.CommandID = "c1";
  made.Report.Status = "idle";
  made.Report.FinalResponse = "done";
  made.Report.AgentTurnDurationMS = 1500;
  made.Report.NativeSessionID = "native-1";
  return made;
}

std::string commitBody(const journalTerminalCommit& made) {
  base::json::Writer writer;
  // WriteTerminalCommitBody returns an error, which is empty on success; a failure fails the test,
  // but whatever was written is still returned.
  EXPECT_FALSE(WriteTerminalCommitBody(writer, made));
  return writer.Take();
}

std::string reportBody(const workercore::Report& report) {
  base::json::Writer writer;
  WriteWorkerReportBody(writer, report);
  return writer.Take();
}

// Members come out in alphabetical key order. NativeSessionID is written as claude_session_id and
// Identity as terminal_commit_id, and empty error strings and a null exit_code are still written.
// Each staged event becomes its own batch, with first_seq and last_seq both equal to its session
// sequence.
TEST(TerminalCommitBodyTest, EveryMemberInKeyOrderAndOneBatchPerEvent) {
  journalTerminalCommit made = commit();
  made.Events = {stagedEvent(7, "part one"), stagedEvent(8, "")};
  // Each event gets stream_id and stream_kind "main", a stream_seq equal to its session_seq, and
  // schema_version 1, which each batch carries too.
  const std::string event7 =
      R"({"actor":"assistant","batch_id":"worker-b7","event_ts":"2026-01-01T00:00:00Z",)"
      R"("event_type":"assistant_message","schema_version":1,"session_seq":7,"stream_id":"main",)"
      R"("stream_kind":"main","stream_seq":7,"text":"part one"})";
  const std::string event8 =
      R"({"actor":"assistant","batch_id":"worker-b8","event_ts":"2026-01-01T00:00:00Z",)"
      R"("event_type":"assistant_message","schema_version":1,"session_seq":8,"stream_id":"main",)"
      R"("stream_kind":"main","stream_seq":8,"text":""})";
  EXPECT_EQ(
      commitBody(made),
      R"({"agent_turn_duration_ms":1500,"claim_id":"claim-1","claude_session_id":"native-1",)"
      R"("command_id":"c1","error_detail":"","error_message":"","error_type":"",)"
      R"("event_batches":[{"batch_id":"worker-b7","events":[)" +
          event7 +
          R"(],"first_seq":7,"last_seq":7,"log_epoch":2,"schema_version":1,"session_id":"s1"},)"
          R"({"batch_id":"worker-b8","events":[)" +
          event8 +
          R"(],"first_seq":8,"last_seq":8,"log_epoch":2,"schema_version":1,"session_id":"s1"}],)"
          R"("exit_code":null,"expected_revision":4,"final_response":"done",)"
          R"("outcome":"succeeded","route_generation":3,"runtime_id":"rt-1","session_id":"s1",)"
          R"("status":"idle","terminal_commit_id":"terminal-0123","worker_id":"w1"})");
}

// With no events, event_batches is an empty list rather than null, and an ExitCode set to 0 is
// written as 0 rather than the null seen when it is unset.
TEST(TerminalCommitBodyTest, NoEventsIsAnEmptyListAndAnExitCodeIsANumber) {
  journalTerminalCommit made = commit();
  made.Report.ExitCode = 0;
  const std::string body = commitBody(made);
  EXPECT_NE(body.find(R"("event_batches":[],"exit_code":0,)"), std::string::npos) << body;
}

// The identity is "terminal-" plus the first 32 hex digits of SHA-256 over a JSON of execution,
// outcome, report and events. That JSON uses field names as declared rather than wire names and
// writes every report field, even empty ones; events is null when there are none.
TEST(TerminalCommitIdentityTest, HashesExecutionOutcomeReportAndEvents) {
  journalTerminalCommit made = commit();
  const std::string execution =
      R"({"ID":"e1","WorkerID":"w1","SessionID":"s1","CommandID":"c1","RuntimeID":"rt-1",)"
      R"("RouteGeneration":3,"ClaimID":"claim-1","Revision":4})";
  const std::string report =
      R"({"SessionID":"s1","CommandID":"c1","Status":"idle","WorkerID":"","RuntimeID":"",)"
      R"("RouteGeneration":0,"StartCommandID":"","StartupState":"","WorkerStateSeq":0,)"
      R"("WorkerObservedAt":"","FinalResponse":"done","AgentTurnDurationMS":1500,)"
      R"("NativeSessionID":"native-1","ExitCode":null,"ErrorType":"","ErrorMessage":"",)"
      R"("ErrorDetail":""})";
  // Identity is not among the hashed members, so a preset identity leaves the result unchanged, as
  // the final check shows.
  const std::string hashed = R"({"execution":)" + execution +
                             R"(,"outcome":"succeeded","report":)" + report + R"(,"events":null})";
  EXPECT_EQ(terminalCommitIdentity(made), "terminal-" + base::SHA256Hex(hashed).substr(0, 32));

  // The identity covers the events and ignores an identity already set.
  journalTerminalCommit withEvent = made;
  withEvent.Events = {stagedEvent(7, "x")};
  withEvent.Identity = "anything";
  EXPECT_NE(terminalCommitIdentity(withEvent), terminalCommitIdentity(made));
  made.Identity = "anything";
  EXPECT_EQ(terminalCommitIdentity(made), "terminal-" + base::SHA256Hex(hashed).substr(0, 32));
}

// WriteWorkerReportBody leaves out empty strings and zero numbers, yet writes exit_code whenever
// ExitCode holds a value, even 0. In these cases session_id and agent_turn_duration_ms are never
// written, and members follow a fixed order that is not alphabetical.
TEST(WorkerReportBodyTest, EmptyMembersAreLeftOut) {
  struct Case {
    const char* name;
    workercore::Report report;
    const char* want;
  };
  workercore::Report failed;
  failed.SessionID = "s1";
  failed.Status = "error";
  // ExitCode is optional; 0 here is a set value, not an absent one.
  failed.ExitCode = 0;
  failed.ErrorType = "agent_start_failed";
  workercore::Report idle;
  idle.SessionID = "s1";
  idle.CommandID = "c1";
  idle.Status = "idle";
  idle.AgentTurnDurationMS = 9;
  workercore::Report startup;
  startup.SessionID = "s1";
  startup.CommandID = "c1";
  startup.Status = "running";
  startup.WorkerID = "w1";
  startup.RuntimeID = "rt-1";
  startup.RouteGeneration = 2;
  startup.StartCommandID = "c1";
  startup.StartupState = "native_started";
  startup.WorkerStateSeq = 3;
  startup.WorkerObservedAt = "2026-01-01T00:00:00Z";
  startup.FinalResponse = "hi";
  startup.NativeSessionID = "n1";
  startup.ErrorMessage = "m";
  startup.ErrorDetail = "d";
  const Case cases[] = {
      {"ExitCodeZeroIsSent", failed,
       R"({"status":"error","exit_code":0,"error_type":"agent_start_failed"})"},
      {"NoExitCodeNoMember", idle, R"({"status":"idle","command_id":"c1"})"},
      {"StartupReport", startup,
       R"({"status":"running","final_response":"hi","claude_session_id":"n1",)"
       R"("error_message":"m","error_detail":"d","command_id":"c1","worker_id":"w1",)"
       R"("runtime_id":"rt-1","route_generation":2,"start_command_id":"c1",)"
       R"("startup_state":"native_started","worker_state_seq":3,)"
       R"("worker_observed_at":"2026-01-01T00:00:00Z"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(reportBody(c.report), c.want);
  }
}

}  // namespace
}  // namespace workerhttp
