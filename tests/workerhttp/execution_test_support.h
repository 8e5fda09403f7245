// Shared pieces of the session-execution tests: commands of one session, a client
// with or without a journal file against the fake backend, the journal as saved on
// disk, and the requests the fake received.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/concurrency/context.h"
#include "support/files.h"
#include "workercore/command.h"
#include "workercore/session_event.h"
#include "workerhttp/client_test_support.h"
#include "workerhttp/execution/session_log_interest.h"
#include "workerhttp/journal/journal.h"
#include "workerhttp/journal/journal_decode.h"

namespace workerhttp::testing_support {

inline constexpr char kWorkerID[] = "worker-1";

// A start command of session "s1" on runtime "rt-1", route generation 1.
inline workercore::Command executionCommand(std::string id, std::string executionID = {},
                                            std::int64_t revision = 0, std::string claimID = {}) {
  workercore::Command command;
  command.ID = std::move(id);
  command.SessionID = "s1";
  command.Type = "start";
  command.RuntimeID = "rt-1";
  command.RouteGeneration = 1;
  command.ExecutionID = std::move(executionID);
  command.ExecutionRevision = revision;
  command.ExecutionClaimID = std::move(claimID);
  return command;
}

// An input of boundary "b1".
inline workercore::Command boundaryInput(std::string id, std::string executionID,
                                         std::int64_t revision) {
  workercore::Command command = executionCommand(std::move(id), std::move(executionID), revision);
  command.Type = "input";
  command.BoundaryID = "b1";
  return command;
}

// A command that carries only the session's event cursor (epoch, latest sequence).
inline workercore::Command cursorCommand(std::string session, std::int64_t epoch,
                                         std::int64_t latest) {
  workercore::Command command;
  command.ID = "cursor-" + session;
  command.SessionID = std::move(session);
  command.EventCursorVersion = "session-event-cursor/v1";
  command.LogEpoch = epoch;
  command.LatestSeq = latest;
  return command;
}

class ExecutionFixture : public ClientFixture {
 protected:
  // With journaled false the client keeps no journal file.
  std::unique_ptr<Client> executionClient(bool journaled = true) {
    ClientConfig cfg = config();
    if (!journaled) cfg.JournalPath.clear();
    return newClient(cfg);
  }

  // The journal as it stands on disk (the file and its tail); empty when there is no file.
  JournalState savedJournal() const {
    auto state = Journal::ReadSaved(statePath("journal.json"));
    EXPECT_TRUE(state) << state.error().message();
    return state ? *state : JournalState{};
  }
  // The saved state of the command's execution, "" when none is saved.
  // The journal file once the removals of acknowledged facts, which ride on the next
  // save, are written: an update digest writes them first.
  JournalState settledJournal(workerhttp::Client& client) const {
    auto digest = client.UpdateCutoverJournalSHA256();
    EXPECT_TRUE(digest) << digest.error().message();
    return savedJournal();
  }

  std::string savedState(const std::string& commandID) const {
    JournalState state = savedJournal();
    auto found = state.journalExecutions.find(commandID);
    return found == state.journalExecutions.end() ? "" : found->second.State;
  }

  // "METHOD path" of every request received, in order.
  std::vector<std::string> requests() const {
    std::vector<std::string> all;
    for (const auto& request : server_->Log().All())
      all.push_back(request.Method + " " + request.Path);
    return all;
  }

  fakebackend::ExecutionState& executions() { return server_->State().Executions(); }

  // One event of the session, queued and held back: nobody views the session, and the
  // manual clock never reaches its time, so only a send of all the session's events (a
  // turn's end) takes it. The session's log starts empty.
  void queueHeldBackEvent(Client& client, const std::string& session) {
    server_->State().Events().SetLog(session, 0, 0);
    ASSERT_FALSE(client.adoptEventCursors({cursorCommand(session, 0, 0)}));
    ASSERT_FALSE(client.adoptLogInterest(sessionLogInterest{{}, 15000}));
    workercore::SessionEvent held;
    held.Actor = "assistant";
    held.Type = "tool_call";
    held.DeliveryDelay = std::chrono::seconds(5);
    ASSERT_FALSE(appendSent(client, session, held));
  }

  void failNext(const std::string& path, fakebackend::Fault fault) {
    server_->AddFault({"POST", path}, std::move(fault));
  }

  // Appends the events, then waits for the session's sender to be done with them (an
  // append returns once they are journalled): the append's failure, else the sender's
  // last.
  base::Error appendSent(Client& client, const std::string& session,
                         const std::vector<workercore::SessionEvent>& events) {
    if (base::Error err = client.AppendSessionEvents(ctx_, session, events)) return err;
    return client.SettleSessionEvents(ctx_, session);
  }
  base::Error appendSent(Client& client, const std::string& session,
                         const workercore::SessionEvent& event) {
    return appendSent(client, session, std::vector{event});
  }

  base::Context ctx_ = base::Context::Background();
};

}  // namespace workerhttp::testing_support
