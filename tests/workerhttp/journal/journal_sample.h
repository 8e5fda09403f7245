// A journal state with every member filled, shared by the journal's tests and the
// child program they drive.
#pragma once

#include <nlohmann/json.hpp>

#include "workerhttp/journal/journal_state.h"

namespace workerhttp::testing_support {

// `sendAfter` 0 makes a sealed event, whose encoding has no "send_after"; 1 makes an open one.
inline journalSessionEvent SampleEvent(std::uint64_t sequence, std::string session,
                                       std::int64_t sendAfter) {
  journalSessionEvent event;
  event.SendAfter = sendAfter;
  event.Sequence = sequence;
  event.SessionID = std::move(session);
  event.BatchID = "worker-0123456789abcdef0123456789abcdef";
  event.LogEpoch = 2;
  // SessionSeq is kept apart from Sequence: for sequence 3 it is 13, so a swap of the two would
  // show.
  event.SessionSeq = static_cast<std::int64_t>(sequence) + 10;
  workercore::SessionEvent body;
  body.EventAt = "2026-01-02T03:04:05.5Z";
  body.Actor = "assistant";
  body.Type = "tool_call";
  body.Text = "run <ls> & \u2028done";
  body.ToolName = "bash";
  // Keys are given as "z" then "a". The nlohmann object keeps them sorted, so "a" is written
  // first.
  body.Payload = nlohmann::json{{"z", 1}, {"a", {{"nested", true}}}};
  event.Event = encodedSessionEvent(body);
  return event;
}

inline workercore::Execution SampleExecution(std::string commandID) {
  // The IDs are derived from the command ID: "cmd-2" gives "exec-cmd-2".
  return workercore::Execution{
      .ID = "exec-" + commandID,
      .WorkerID = "worker-1",
      .SessionID = "session-1",
      .CommandID = std::move(commandID),
      .RuntimeID = "runtime-1",
      .RouteGeneration = 3,
      .ClaimID = "claim-1",
      .Revision = 4,
  };
}

// The quotes in FinalResponse exercise escaping. ExitCode 0 is set, as opposed to null.
inline workercore::Report SampleReport(std::string commandID) {
  workercore::Report report;
  report.SessionID = "session-1";
  report.CommandID = std::move(commandID);
  report.Status = "completed";
  report.WorkerID = "worker-1";
  report.FinalResponse = "all done \"quoted\"";
  report.AgentTurnDurationMS = 1500;
  report.ExitCode = 0;
  return report;
}

inline JournalState SampleJournalState() {
  JournalState state;
  state.receipts["cmd-1"] = receipt{.Sequence = 7, .ObservedAt = "2026-01-02T03:04:05Z"};
  state.sequences["session-1"] = 7;
  // One execution has an empty Outcome and one has "failed", so both the omitted and the written
  // outcome are covered.
  state.journalExecutions["cmd-1"] =
      journalExecution{.Execution = SampleExecution("cmd-1"), .State = "running", .Outcome = ""};
  state.journalExecutions["cmd-2"] = journalExecution{
      .Execution = SampleExecution("cmd-2"), .State = "terminal_pending", .Outcome = "failed"};
  boundaryState boundary;
  boundary.ID = "boundary-1";
  boundary.SessionID = "session-1";
  boundary.State = "inputs_progress";
  boundary.Version = 5;
  boundary.TurnEpoch = 2;
  boundary.SealedInputSeq = 9;
  boundary.SuccessorTokenID = "token-1";
  boundary.InputSeqs = std::vector<std::int64_t>{8, 9};
  boundary.ResultReceipt = boundaryResultReceipt{.ReceiptID = "receipt-1",
                                                 .Provider = "claude",
                                                 .NativeSessionID = "native-1",
                                                 .ContextRevision = "rev-1"};
  state.boundaries["boundary-1"] = boundary;
  // A second boundary with only ID and State set keeps the null lists in the round trip.
  state.boundaries["boundary-2"] = boundaryState{.ID = "boundary-2", .State = "results_persisted"};
  workercore::Report noExit = SampleReport("cmd-3");
  // The report for cmd-3 has no exit code, so a null ExitCode is saved and loaded too.
  noExit.ExitCode.reset();
  // The report sequences 2 and 5 are ascending and below `reportSequence` 6.
  state.pendingReports = {journalReport{.Sequence = 2, .Report = SampleReport("cmd-1")},
                          journalReport{.Sequence = 5, .Report = noExit}};
  state.reportSequence = 6;
  state.eventCursors["session-1"] = eventCursor{.LogEpoch = 2, .NextSeq = 30};
  // Event 3 is sealed and event 4 is open. `eventSequence` 9 lies above every event sequence used
  // here: 3, 4, 6 and 7.
  state.pendingSessionEvents = {SampleEvent(3, "session-1", 0), SampleEvent(4, "session-1", 1)};
  state.eventSequence = 9;
  journalBoundaryTerminal terminal;
  terminal.SessionID = "session-1";
  terminal.BoundaryID = "boundary-1";
  terminal.Command.ID = "cmd-4";
  terminal.Command.SessionID = "session-1";
  terminal.Command.Type = "input";
  terminal.Command.Prompt = "fix the tests";
  terminal.Receipt.ID = "native-receipt-1";
  terminal.StopReason = "interrupted";
  // The decoder test edits the command under this key.
  state.pendingBoundaryTerminals["go-worker-boundary-terminal-abc"] = terminal;
  state.pendingTerminalEvents["cmd-2"] = {SampleEvent(6, "session-1", 0)};
  journalTerminalCommit commit;
  commit.Identity = "terminal-0123456789abcdef0123456789abcdef";
  commit.Execution = SampleExecution("cmd-2");
  commit.Outcome = "failed";
  commit.Report = SampleReport("cmd-2");
  // The commit's event, sequence 7, differs from the staged event for cmd-2, sequence 6.
  commit.Events = {SampleEvent(7, "session-1", 0)};
  state.pendingTerminalCommits["cmd-2"] = commit;
  return state;
}

}  // namespace workerhttp::testing_support
