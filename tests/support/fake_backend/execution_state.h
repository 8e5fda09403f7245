// The fake backend's session executions: revisions that every accepted transition
// raises, the claim that owns each execution, idempotent answers to a repeated
// identical transition, cohort claims of a boundary's inputs, and command receipts.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace fakebackend {

struct FakeExecution {
  std::string ID;
  std::string SessionID;
  std::string CommandID;
  std::int64_t Revision = 1;
  // "pending" until claimed; then "claimed", "running", "succeeded", "failed",
  // "cancelled" or "reconcile_pending".
  std::string Phase = "pending";
  std::string ClaimID;
  std::string OwnerWorkerID;
  std::string OwnerRuntimeID;
  std::int64_t OwnerRouteGeneration = 0;
  // Every accepted action, in order, and "recovery-resolved" where the backend settled a
  // recovery itself.
  std::vector<std::string> Actions;
  // What the recovery reads: the outcome once terminal, whether the result is known,
  // whether a recovery is outstanding and when it was resolved.
  std::string Outcome;
  std::string ResultDisposition;
  bool RecoveryRequired = false;
  std::string TerminalAt;
  std::string RecoveryResolvedAt;
  bool Purged = false;  // Its session is gone: observations answer 400.
};

// Safe for the server's threads and the test's thread at once.
class ExecutionState {
 public:
  struct Reply {
    int Status = 200;
    nlohmann::json Body{};
  };

  // An execution awaiting its claim at this revision.
  void Put(const std::string& id, const std::string& sessionID, const std::string& commandID,
           std::int64_t revision = 1);
  std::optional<FakeExecution> Get(const std::string& id) const;

  // POST /worker/session-executions/{id}/{action}. 404 for an unknown execution or
  // action, 400 for a malformed body; the same body as the last accepted transition
  // of the execution is answered with its current revision; otherwise 409 unless
  // "expected_revision" is the current revision (for "reconcile-claim-unknown" by
  // the owning claim, any earlier one too), the claim id is the owner's (or, while
  // the execution is pending, any) and the phase allows the action.
  Reply Transition(const std::string& id, const std::string& action, const std::string& body);
  // GET /worker/session-executions/{id}: the execution as the recovery reads it, an
  // outcome phase reported as "terminal". 404 for an unknown execution, 400
  // "session_execution_invalid" once purged.
  Reply Observe(const std::string& id);
  // The backend settles a recovery: terminal with the outcome, the result known, the
  // recovery resolved now; the revision is raised.
  void ResolveRecovery(const std::string& id, const std::string& outcome);
  // From now on the backend settles each recovery its worker looks at, as a backend
  // does once it has made out what became of the execution: the first observation of an
  // execution "reconcile_pending" is answered as it is, and the recovery is then
  // resolved with `outcome`, so the worker's next observation finds it resolved. Off
  // unless asked for: a recovery waits for ResolveRecovery.
  void ResolveObservedRecoveries(const std::string& outcome);
  // The backend cancels the execution before any claim owned it: no owner, no claim,
  // terminal "cancelled"; the revision is raised.
  void CancelUnowned(const std::string& id);
  // The execution's session was deleted.
  void Purge(const std::string& id);

  // POST /worker/session-executions/{id}/terminal-commit. A terminal_commit_id seen
  // before gets the reply it got then, nothing applied again. Otherwise the body must
  // name the owning claim, the current revision and an outcome the phase allows (409
  // otherwise, 404 for an unknown execution); then precommit, which takes the
  // commit's event batches, runs: its refusal becomes 409
  // "terminal_commit_precommit_rejected" and nothing changes; on success the
  // execution moves to the outcome with its revision raised.
  using Precommit = std::function<std::optional<Reply>(const nlohmann::json& body)>;
  Reply CommitTerminal(const std::string& id, const std::string& body, const Precommit& precommit);
  // POST /worker/sessions/{sid}/turn-boundaries/{bid}/session-executions/claim: every
  // member claimed or none (409); a repeat of the last cohort body of the boundary
  // gets the same reply.
  Reply ClaimCohort(const std::string& sessionID, const std::string& boundaryID,
                    const std::string& body);
  // Changes the next cohort acknowledgement before it is sent (the claims stand), so
  // a test can reorder, drop or alter its members.
  void EditNextCohortReply(std::function<void(nlohmann::json& reply)> edit);
  // POST /worker/commands/{id}/receipt: kept, answered {}.
  Reply Receipt(const std::string& commandID, const std::string& body);
  // The receipt bodies received for the command, parsed, in order.
  std::vector<nlohmann::json> Receipts(const std::string& commandID) const;

  // {id: {"session_id","command_id","revision","phase","claim_id","actions"}}.
  nlohmann::json ToJSON() const;

 private:
  struct entry {
    FakeExecution execution;
    std::string lastAction;
    nlohmann::json lastBody;
  };
  Reply accept(entry& found, const std::string& action, const nlohmann::json& body);
  static nlohmann::json wire(const FakeExecution& execution);
  // The recovery facts after an accepted action.
  static void settle(FakeExecution& execution, const std::string& action);
  static void resolve(entry& found, const std::string& outcome);

  mutable std::mutex mu_;
  std::map<std::string, entry> executions_;
  std::map<std::string, std::pair<nlohmann::json, Reply>> lastCohort_;  // By boundary id.
  std::map<std::string, Reply> commits_;                                // By terminal_commit_id.
  std::map<std::string, std::vector<nlohmann::json>> receipts_;
  std::function<void(nlohmann::json&)> cohortEdit_;
  std::string observedRecoveryOutcome_;  // Empty: recoveries are not resolved on observation.
};

}  // namespace fakebackend
