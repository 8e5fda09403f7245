// The lifecycle of a claimed session execution: reserving and sending claims, the
// transitions with their acknowledgement check, native start, the terminal outcome
// and the hand-over to reconcile. Every state is journaled before the request that
// depends on it.
#include "workerhttp/client.h"

#include <nlohmann/json.hpp>

#include "base/sprintf.h"
#include "workerhttp/execution/execution_claims.h"
#include "workerhttp/execution/execution_wire.h"
#include "workerhttp/journal/journal.h"
#include "workerhttp/request/route_path.h"

namespace workerhttp {
namespace {

transitionBody transitionBodyFor(const workercore::Execution& execution) {
  return transitionBody{
      .WorkerID = execution.WorkerID,
      .SessionID = execution.SessionID,
      .CommandID = execution.CommandID,
      .RuntimeID = execution.RuntimeID,
      .RouteGeneration = execution.RouteGeneration,
      .ClaimID = execution.ClaimID,
      .ExpectedRevision = execution.Revision,
  };
}

}  // namespace

void Client::setJournalExecution(const workercore::Execution& execution, std::string state,
                                 std::string outcome) {
  std::lock_guard lock(journal_->Mu());
  journal_->State().journalExecutions[execution.CommandID] =
      journalExecution{execution, std::move(state), std::move(outcome)};
}

base::Error Client::reserveClaims(const std::vector<workercore::Execution>& executions) {
  std::lock_guard lock(journal_->Mu());
  JournalState& state = journal_->State();
  std::set<std::string> seen;
  for (const workercore::Execution& execution : executions) {
    const std::string& key = execution.CommandID;
    if (state.journalExecutions.contains(key) || inflight_.contains(key) ||
        executions_.contains(key) || !seen.insert(key).second)
      return base::Errorf("SessionExecution %s already has durable or in-flight claim state",
                          execution.ID);
  }
  for (const workercore::Execution& execution : executions) {
    state.journalExecutions[execution.CommandID] = journalExecution{execution, "claim_sending"};
    inflight_.insert(execution.CommandID);
  }
  return nullptr;
}

base::Error Client::claimExecution(const base::Context& ctx, const std::string& commandID,
                                   workercore::Execution& execution) {
  TRY(reserveClaims({execution}));
  if (base::Error err = journal_->Save()) {
    // The unsaved "claim_sending" entry stays for the next save and the recovery pass.
    clearInflight({commandID});
    return err;
  }
  if (base::Error err = transition(ctx, execution, "claim")) {
    if (definitivePreclaimRejection(err)) {
      removeJournalExecutions({commandID});
    } else {
      // A failed reconcile leaves the entry idle; the recovery pass sends it again.
      (void)reconcileUnknown(ctx, commandID, execution);
    }
    clearInflight({commandID});
    return err;
  }
  {
    std::lock_guard lock(journal_->Mu());
    journal_->State().journalExecutions[commandID] = journalExecution{execution, "claimed"};
    executions_[commandID] = execution;
    inflight_.erase(commandID);
  }
  if (base::Error err = journal_->Save()) {
    (void)reconcileUnknown(ctx, commandID, execution);  // Idle on failure: recovery retries.
    return err;
  }
  return nullptr;
}

base::Error Client::transition(const base::Context& ctx, workercore::Execution& execution,
                               std::string_view action) {
  const std::string path =
      TRY(RoutePath("/worker/session-executions/{}/{}", {execution.ID, action}));
  const transitionBody body = transitionBodyFor(execution);
  transitionAcknowledgement ack;
  BackendCall call{.Method = "POST", .Path = path};
  call.Body = RecordBody(body);
  call.Reply = DecodeRecord(&ack);
  TRY(core_->request(ctx, call));
  if (ack.ID != execution.ID || ack.Revision <= execution.Revision)
    return base::Errorf("SessionExecution %s returned an invalid %s acknowledgement", execution.ID,
                        action);
  execution.Revision = ack.Revision;
  return nullptr;
}

base::Error Client::sendOutcome(const base::Context& ctx, workercore::Execution& execution,
                                const std::string& outcome) {
  {
    std::lock_guard lock(journal_->Mu());
    if (turnEndWaitsForEventsLocked(execution.SessionID))
      return base::Errorf("SessionExecution %s outcome waits for its Session's queued events",
                          execution.ID);
  }
  // An outcome journaled by a save that failed leaves only once a save succeeds.
  TRY(journal_->EnsureSaved());
  return transition(ctx, execution, outcome);
}

base::Error Client::NativeStarted(const base::Context& ctx,
                                  workercore::ExecutionHandle& execution) {
  if (!execution) return nullptr;
  const std::string commandID = execution->CommandID;
  setJournalExecution(*execution, "native_start_sending");
  if (base::Error err = journal_->Save()) {
    // Nothing is announced, and the caller stops the agent on this failure: the claim
    // is settled as an unknown native start. Left live, no replay would ever take it.
    (void)reconcileUnknown(ctx, commandID, *execution);  // Idle on failure: recovery retries.
    return err;
  }
  if (base::Error err = transition(ctx, *execution, "native-started")) {
    (void)reconcileUnknown(ctx, commandID, *execution);  // Idle on failure: recovery retries.
    return err;
  }
  setJournalExecution(*execution, "running");
  if (base::Error err = journal_->Save()) {
    (void)reconcileUnknown(ctx, commandID, *execution);  // Idle on failure: recovery retries.
    return err;
  }
  return nullptr;
}

base::Error Client::Finish(const base::Context& ctx, workercore::ExecutionHandle& execution,
                           const std::string& outcome) {
  if (!execution) return nullptr;
  if (!supportedOutcome(outcome))
    return base::Errorf("unsupported SessionExecution outcome %q", outcome);
  const std::string commandID = execution->CommandID;
  {
    std::lock_guard lock(journal_->Mu());
    journal_->State().journalExecutions[commandID] =
        journalExecution{*execution, "terminal_pending", outcome};
    inflight_.insert(commandID);
  }
  if (base::Error err = journal_->Save()) {
    clearInflight({commandID});
    return err;
  }
  if (base::Error err = sendOutcome(ctx, *execution, outcome)) {
    // "terminal_pending" stays journaled; every recovery pass sends the outcome again.
    clearInflight({commandID});
    return err;
  }
  removeJournalExecutions({commandID});
  return nullptr;
}

base::Error Client::RecoverUnknown(const base::Context& ctx,
                                   workercore::ExecutionHandle& execution) {
  if (!execution) return nullptr;
  return reconcileUnknown(ctx, execution->CommandID, *execution);
}

base::Error Client::reconcileUnknown(const base::Context& ctx, const std::string& commandID,
                                     workercore::Execution& execution) {
  {
    std::lock_guard lock(journal_->Mu());
    executions_.erase(commandID);
    inflight_.erase(commandID);
  }
  TRY(transition(ctx, execution, "reconcile-claim-unknown"));
  setJournalExecution(execution, "recovery_required");
  return journal_->Save();
}

void Client::reconcileCohortUnknown(const base::Context& ctx,
                                    std::vector<workercore::Execution>& executions) {
  for (workercore::Execution& execution : executions) {
    // Each failure leaves that entry idle for the recovery pass; the caller returns
    // the failure that started the reconcile.
    (void)reconcileUnknown(ctx, execution.CommandID, execution);
  }
}

void Client::removeJournalExecutions(const std::vector<std::string>& commandIDs) {
  {
    std::lock_guard lock(journal_->Mu());
    JournalState& state = journal_->State();
    for (const std::string& id : commandIDs) {
      state.journalExecutions.erase(id);
      executions_.erase(id);
      inflight_.erase(id);
      state.receipts.erase(id);
    }
  }
  // A failed save keeps the removed entries on disk only; the recovery pass then
  // finds them settled at the backend, and the next successful save drops them.
  (void)journal_->Save();
}

void Client::clearInflight(const std::vector<std::string>& commandIDs) {
  std::lock_guard lock(journal_->Mu());
  for (const std::string& id : commandIDs) inflight_.erase(id);
}

}  // namespace workerhttp
