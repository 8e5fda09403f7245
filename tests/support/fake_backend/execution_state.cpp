/*
 * Models session executions as a revision-numbered state machine that the worker drives over HTTP
 * and the test steers directly. Transition, CommitTerminal and ClaimCohort all validate under mu_
 * and then apply changes through accept or in place, raising the revision and recording the
 * action. settle writes the recovery facts that Observe reports, and resolve and ResolveRecovery
 * let the backend finish a reconcile_pending execution. Repeats are answered from remembered
 * state: the last accepted transition body per execution, every successful terminal commit by its
 * id, and the last cohort request and reply per boundary.
 */
#include "support/fake_backend/execution_state.h"

#include <set>

#include <utility>
#include "base/text/time.h"

#include "support/fake_backend/json_members.h"
#include "support/fake_backend/route_table.h"

namespace fakebackend {
namespace {

// These three actions are also the terminal phases, so phaseAfter leaves them unchanged and
// Observe reports them as "terminal".
const std::set<std::string> kOutcomes = {"succeeded", "failed", "cancelled"};

ExecutionState::Reply failure(int status, std::string_view code, std::string_view detail) {
  return {status, ErrorEnvelope(code, detail)};
}

// The phases from which an action may start.
bool allowedFrom(const std::string& action, const std::string& phase) {
  // Any action not named here is allowed from no phase, which Transition uses to spot an unknown
  // action.
  if (action == "claim") return phase == "pending";
  if (action == "native-started") return phase == "claimed";
  if (kOutcomes.contains(action)) return phase == "claimed" || phase == "running";
  if (action == "reconcile-claim-unknown")
    return phase == "pending" || phase == "claimed" || phase == "running";
  return false;
}

std::string phaseAfter(const std::string& action) {
  if (action == "claim") return "claimed";
  if (action == "native-started") return "running";
  if (action == "reconcile-claim-unknown") return "reconcile_pending";
  return action;
}

// A worker that declares a claim's outcome unknown may not have seen the
// acknowledgements that raised the revision since; its own claim id is proof enough.
bool revisionAccepted(const FakeExecution& execution, const std::string& action,
                      const nlohmann::json& body) {
  // The exact current revision always passes. Otherwise only a reconcile may lag: with revision 4
  // and owning claim c1, a reconcile with expected_revision 2 and claim_id c1 passes, while one
  // with 0, with 5, or with another claim id does not.
  std::int64_t expected = IntMember(body, "expected_revision");
  if (expected == execution.Revision) return true;
  return action == "reconcile-claim-unknown" && expected >= 1 && expected < execution.Revision &&
         !execution.ClaimID.empty() && TextMember(body, "claim_id") == execution.ClaimID;
}

}  // namespace

void ExecutionState::Put(const std::string& id, const std::string& sessionID,
                         const std::string& commandID, std::int64_t revision) {
  std::lock_guard lock(mu_);
  entry& created = executions_[id];
  created = entry{};
  created.execution.ID = id;
  created.execution.SessionID = sessionID;
  created.execution.CommandID = commandID;
  created.execution.Revision = revision;
}

std::optional<FakeExecution> ExecutionState::Get(const std::string& id) const {
  std::lock_guard lock(mu_);
  auto found = executions_.find(id);
  if (found == executions_.end()) return std::nullopt;
  return found->second.execution;
}

ExecutionState::Reply ExecutionState::Transition(const std::string& id, const std::string& action,
                                                 const std::string& body) {
  // Each known action is allowed from pending or from claimed, so this rejects only unknown
  // actions, before the body is parsed.
  if (!allowedFrom(action, "pending") && !allowedFrom(action, "claimed"))
    return failure(404, "not_found", "unknown session execution action");
  std::optional<nlohmann::json> request = ParseObject(body);
  if (!request) return failure(400, "invalid_request", "body must be a JSON object");
  std::lock_guard lock(mu_);
  auto found = executions_.find(id);
  if (found == executions_.end())
    return failure(404, "session_execution_not_found", "session execution not found");
  entry& current = found->second;
  // The replay check comes before every revision and phase check. An identical resend therefore
  // gets 200 with the execution's present state, even if its revision has moved on since.
  if (current.lastAction == action && current.lastBody == *request)
    return {200, wire(current.execution)};
  return accept(current, action, *request);
}

ExecutionState::Reply ExecutionState::accept(entry& found, const std::string& action,
                                             const nlohmann::json& body) {
  FakeExecution& execution = found.execution;
  // The checks run in a fixed order, revision, then phase, then claim, so a request wrong in
  // several ways gets the revision conflict.
  if (!revisionAccepted(execution, action, body))
    return failure(409, "session_execution_revision_conflict", "revision does not match");
  if (!allowedFrom(action, execution.Phase))
    return failure(409, "session_execution_phase_conflict", "phase does not allow the action");
  if (execution.Phase != "pending" && TextMember(body, "claim_id") != execution.ClaimID)
    return failure(409, "session_execution_claim_mismatch", "claim does not own the execution");
  // A claim takes the execution; so does a claim the worker could not tell had landed,
  // which the backend binds to the execution it reconciles.
  if (execution.Phase == "pending") {
    // Ownership is taken from the body only while the execution is pending, and any claim id is
    // accepted then. This holds for a claim and for a reconcile issued from pending alike.
    execution.ClaimID = TextMember(body, "claim_id");
    execution.OwnerWorkerID = TextMember(body, "worker_id");
    execution.OwnerRuntimeID = TextMember(body, "runtime_id");
    execution.OwnerRouteGeneration = IntMember(body, "route_generation");
  }
  execution.Phase = phaseAfter(action);
  // settle must see the action rather than the new phase, because a reconcile's phase name differs
  // from its action.
  settle(execution, action);
  execution.Revision++;
  execution.Actions.push_back(action);
  found.lastAction = action;
  found.lastBody = body;
  return {200, wire(execution)};
}

ExecutionState::Reply ExecutionState::Observe(const std::string& id) {
  std::lock_guard lock(mu_);
  auto found = executions_.find(id);
  if (found == executions_.end())
    return failure(404, "session_execution_not_found", "session execution not found");
  FakeExecution& execution = found->second.execution;
  if (execution.Purged)
    return failure(400, "session_execution_invalid", "session execution is no longer valid");
  // The reply is built before any resolution below, so the first observation of a
  // reconcile_pending execution still shows it pending.
  nlohmann::json seen = wire(execution);
  if (kOutcomes.contains(execution.Phase)) seen["phase"] = "terminal";
  seen["claim_attempt_id"] = execution.ClaimID;
  // At most one claim ever owns an execution here, so the sequence is 1 once a claim id is set and
  // 0 before.
  seen["claim_sequence"] = execution.ClaimID.empty() ? 0 : 1;
  seen["outcome"] = execution.Outcome;
  seen["result_disposition"] = execution.ResultDisposition;
  seen["recovery_required"] = execution.RecoveryRequired;
  seen["terminal_at"] = execution.TerminalAt;
  seen["recovery_resolved_at"] = execution.RecoveryResolvedAt;
  if (!observedRecoveryOutcome_.empty() && execution.Phase == "reconcile_pending")
    resolve(found->second, observedRecoveryOutcome_);
  return {200, seen};
}

void ExecutionState::ResolveRecovery(const std::string& id, const std::string& outcome) {
  std::lock_guard lock(mu_);
  // at throws std::out_of_range for an unknown id; CancelUnowned and Purge do the same.
  resolve(executions_.at(id), outcome);
}

void ExecutionState::ResolveObservedRecoveries(const std::string& outcome) {
  std::lock_guard lock(mu_);
  observedRecoveryOutcome_ = outcome;
}

void ExecutionState::resolve(entry& found, const std::string& outcome) {
  FakeExecution& execution = found.execution;
  // The worker's declaration is no longer the execution's last change: declared again,
  // it meets the resolution instead of its own acknowledgement.
  found.lastAction.clear();
  // Because of this, a repeated reconcile no longer matches the replay check and goes through
  // accept. It can still pass the revision check as the owning claim, but then fails the phase
  // check with 409, since the phase is now the outcome.
  found.lastBody = nullptr;
  execution.Phase = outcome;
  settle(execution, outcome);
  // This copies the timestamp settle has just written when the outcome is one of the three;
  // otherwise the previous TerminalAt is kept.
  execution.RecoveryResolvedAt = execution.TerminalAt;
  execution.Revision++;
  execution.Actions.push_back("recovery-resolved");
}

void ExecutionState::CancelUnowned(const std::string& id) {
  std::lock_guard lock(mu_);
  FakeExecution& execution = executions_.at(id).execution;
  // No phase is checked, and the last transition memory stays as it was.
  execution.ClaimID.clear();
  execution.OwnerWorkerID.clear();
  execution.OwnerRuntimeID.clear();
  execution.OwnerRouteGeneration = 0;
  execution.Phase = "cancelled";
  settle(execution, "cancelled");
  execution.Revision++;
}

void ExecutionState::Purge(const std::string& id) {
  std::lock_guard lock(mu_);
  // Only Observe checks this flag; the other routes still act on a purged execution.
  executions_.at(id).execution.Purged = true;
}

void ExecutionState::settle(FakeExecution& execution, const std::string& action) {
  if (action == "reconcile-claim-unknown") {
    execution.RecoveryRequired = true;
    execution.ResultDisposition = "unknown";
    return;
  }
  // Claim and native-started change no recovery facts. A terminal outcome makes the result known
  // and clears any outstanding recovery.
  if (!kOutcomes.contains(action)) return;
  execution.Outcome = action;
  execution.ResultDisposition = "known";
  execution.RecoveryRequired = false;
  execution.TerminalAt = base::FormatRFC3339Nano(std::chrono::system_clock::now());
}

ExecutionState::Reply ExecutionState::CommitTerminal(const std::string& id, const std::string& body,
                                                     const Precommit& precommit) {
  std::optional<nlohmann::json> request = ParseObject(body);
  // A body that is not a JSON object leaves both values empty, so it falls into the same 400 as a
  // missing id or outcome.
  const std::string identity = request ? TextMember(*request, "terminal_commit_id") : "";
  const std::string outcome = request ? TextMember(*request, "outcome") : "";
  if (identity.empty() || !kOutcomes.contains(outcome))
    return failure(400, "invalid_request", "terminal_commit_id and an outcome are required");
  std::lock_guard lock(mu_);
  // The cache is keyed only by commit id and checked before the execution is looked up, so a
  // repeat is answered with the stored reply whatever its path names. Only successes are stored,
  // so a refused commit is evaluated afresh when retried.
  if (auto seen = commits_.find(identity); seen != commits_.end()) return seen->second;
  auto found = executions_.find(id);
  if (found == executions_.end())
    return failure(404, "session_execution_not_found", "session execution not found");
  FakeExecution& execution = found->second.execution;
  if (IntMember(*request, "expected_revision") != execution.Revision)
    return failure(409, "session_execution_revision_conflict", "revision does not match");
  if (!allowedFrom(outcome, execution.Phase))
    return failure(409, "session_execution_phase_conflict", "phase does not allow the action");
  if (TextMember(*request, "claim_id") != execution.ClaimID)
    return failure(409, "session_execution_claim_mismatch", "claim does not own the execution");
  // precommit runs while mu_ is held, so it must not call back into this ExecutionState; a refusal
  // leaves the execution untouched.
  if (std::optional<Reply> refused = precommit(*request)) {
    nlohmann::json envelope =
        ErrorEnvelope("terminal_commit_precommit_rejected", "terminal commit events were refused");
    envelope["precommit"] = refused->Body;
    return {409, envelope};
  }
  execution.Phase = outcome;
  settle(execution, outcome);
  execution.Revision++;
  execution.Actions.push_back("terminal-commit");
  // Recording this as the last action means an earlier transition, resent now, no longer matches
  // the replay check. Transition also rejects "terminal-commit" as an action.
  found->second.lastAction = "terminal-commit";
  found->second.lastBody = *request;
  Reply reply{200, wire(execution)};
  commits_[identity] = reply;
  return reply;
}

ExecutionState::Reply ExecutionState::ClaimCohort(const std::string& sessionID,
                                                  const std::string& boundaryID,
                                                  const std::string& body) {
  std::optional<nlohmann::json> request = ParseObject(body);
  if (!request || !request->contains("members") || !(*request)["members"].is_array())
    return failure(400, "invalid_request", "members are required");
  std::lock_guard lock(mu_);
  // Only the latest request per boundary is remembered, compared as a whole body. A different body
  // for the same boundary is checked afresh.
  if (auto last = lastCohort_.find(boundaryID);
      last != lastCohort_.end() && last->second.first == *request)
    return last->second.second;
  // Every member is validated before any is claimed, so one bad member leaves all of them pending.
  std::vector<entry*> members;
  for (const nlohmann::json& member : (*request)["members"]) {
    auto found = executions_.find(TextMember(member, "execution_id"));
    if (found == executions_.end() || found->second.execution.SessionID != sessionID ||
        found->second.execution.CommandID != TextMember(member, "command_id") ||
        found->second.execution.Phase != "pending" ||
        found->second.execution.Revision != IntMember(member, "expected_revision"))
      return failure(409, "session_execution_cohort_conflict", "member cannot be claimed");
    members.push_back(&found->second);
  }
  nlohmann::json executions = nlohmann::json::array();
  std::size_t index = 0;
  for (const nlohmann::json& member : (*request)["members"]) {
    // Each member's claim reuses the whole request, so worker_id, runtime_id and route_generation
    // come from the top level, and only claim_id and expected_revision come from the member.
    nlohmann::json claim = *request;
    claim["claim_id"] = TextMember(member, "claim_id");
    claim["expected_revision"] = IntMember(member, "expected_revision");
    (void)accept(*members[index++], "claim", claim);
  }
  // The executions are read after all the claims, so each shows its raised revision and claimed
  // phase.
  for (const entry* member : members) executions.push_back(wire(member->execution));
  Reply reply{200,
              {{"session_id", sessionID}, {"boundary_id", boundaryID}, {"executions", executions}}};
  // The edit is taken out with exchange, so it applies to one reply only. The edited reply is what
  // gets cached, so a repeat of the same body receives it too.
  if (cohortEdit_) std::exchange(cohortEdit_, nullptr)(reply.Body);
  lastCohort_[boundaryID] = {*request, reply};
  return reply;
}

void ExecutionState::EditNextCohortReply(std::function<void(nlohmann::json&)> edit) {
  std::lock_guard lock(mu_);
  cohortEdit_ = std::move(edit);
}

ExecutionState::Reply ExecutionState::Receipt(const std::string& commandID,
                                              const std::string& body) {
  std::optional<nlohmann::json> request = ParseObject(body);
  if (!request) return failure(400, "invalid_request", "body must be a JSON object");
  std::lock_guard lock(mu_);
  // Receipts are never deduplicated: a resent receipt is stored again.
  receipts_[commandID].push_back(*request);
  return {200, nlohmann::json::object()};
}

std::vector<nlohmann::json> ExecutionState::Receipts(const std::string& commandID) const {
  std::lock_guard lock(mu_);
  auto found = receipts_.find(commandID);
  if (found == receipts_.end()) return {};
  return found->second;
}

nlohmann::json ExecutionState::wire(const FakeExecution& execution) {
  // Transition, CommitTerminal and ClaimCohort all reply with this shape. Observe extends it with
  // the recovery facts.
  return {{"id", execution.ID},
          {"session_id", execution.SessionID},
          {"command_id", execution.CommandID},
          {"owner_worker_id", execution.OwnerWorkerID},
          {"owner_runtime_id", execution.OwnerRuntimeID},
          {"owner_route_generation", execution.OwnerRouteGeneration},
          {"claim_id", execution.ClaimID},
          {"revision", execution.Revision},
          {"phase", execution.Phase}};
}

nlohmann::json ExecutionState::ToJSON() const {
  std::lock_guard lock(mu_);
  nlohmann::json all = nlohmann::json::object();
  for (const auto& [id, found] : executions_) {
    const FakeExecution& execution = found.execution;
    all[id] = {{"session_id", execution.SessionID}, {"command_id", execution.CommandID},
               {"revision", execution.Revision},    {"phase", execution.Phase},
               {"claim_id", execution.ClaimID},     {"actions", execution.Actions}};
  }
  return all;
}

}  // namespace fakebackend
