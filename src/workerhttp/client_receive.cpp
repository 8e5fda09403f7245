// Receive: turning polled commands into claimed executions. Commands without
// execution identity are receipted; a claim made by the backend at poll time is
// adopted; a live execution is handed out again; otherwise one execution is claimed
// exactly or a boundary's inputs are claimed as one cohort.
#include "workerhttp/client.h"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "base/concurrency/clock.h"
#include "base/sprintf.h"
#include "base/text/strings.h"
#include "base/text/time.h"
#include "workercore/errors.h"
#include "workerhttp/execution/execution_claims.h"
#include "workerhttp/execution/execution_wire.h"
#include "workerhttp/journal/journal.h"
#include "workerhttp/request/route_path.h"

namespace workerhttp {
namespace {

using workercore::Command;
using workercore::Execution;
using workercore::ExecutionHandle;

// The batch is a cohort when any command names a boundary and carries an execution id or a nonzero
// revision. Receive then requires the whole batch to be cohort-shaped.
bool isCohortCandidate(const std::vector<Command>& commands) {
  return std::ranges::any_of(commands, [](const Command& command) {
    return !command.BoundaryID.empty() &&
           (!command.ExecutionID.empty() || command.ExecutionRevision != 0);
  });
}

// A revision of 0 on any member means that boundary input is not yet delivered, so the whole
// cohort waits.
bool awaitsDelivery(const std::vector<Command>& commands) {
  return std::ranges::any_of(commands,
                             [](const Command& command) { return command.ExecutionRevision == 0; });
}

// A poll-time claim is adopted only for a non-boundary command with non-blank worker, command,
// session and runtime ids and a route generation of at least 1.
bool validPollClaimTuple(const std::string& workerID, const Command& command) {
  return command.BoundaryID.empty() && !base::IsBlank(workerID) && !base::IsBlank(command.ID) &&
         !base::IsBlank(command.SessionID) && !base::IsBlank(command.RuntimeID) &&
         command.RouteGeneration >= 1;
}

// Each member must echo the command's execution, session and owner route and the claim id this
// worker generated. Its revision must be strictly above the expected one: expected 3 accepts 4 but
// not 3.
bool validCohortMember(const std::string& workerID, const Command& command,
                       const Execution& execution, const executionWire& member) {
  return member.ID == command.ExecutionID && member.SessionID == command.SessionID &&
         member.OwnerWorkerID == workerID && member.OwnerRuntimeID == command.RuntimeID &&
         member.OwnerRouteGeneration == command.RouteGeneration &&
         member.ClaimID == execution.ClaimID && member.Revision > command.ExecutionRevision;
}

std::vector<std::string> commandIDs(const std::vector<Command>& commands) {
  std::vector<std::string> ids;
  for (const Command& command : commands) ids.push_back(command.ID);
  return ids;
}

// Checks the envelope, then each member in command order; a valid member sets its
// execution's revision.
base::Error checkCohortAcknowledgement(const std::string& workerID,
                                       const std::vector<Command>& commands,
                                       const cohortAcknowledgement& ack,
                                       std::vector<Execution>& executions) {
  // Members are keyed by command id, so a repeated id keeps only its last entry. The map's size
  // must equal the number of commands.
  std::map<std::string, const executionWire*> members;
  for (const executionWire& member : ack.Executions) members[member.CommandID] = &member;
  const Command& first = commands.front();
  if (ack.SessionID != first.SessionID || ack.BoundaryID != first.BoundaryID ||
      members.size() != commands.size())
    return base::New("SessionExecution cohort returned an invalid acknowledgement");
  // executions was built by claimCohort in command order, so index i pairs each command with its
  // own claim id.
  for (std::size_t i = 0; i < commands.size(); ++i) {
    auto member = members.find(commands[i].ID);
    if (member == members.end() ||
        !validCohortMember(workerID, commands[i], executions[i], *member->second))
      return base::Errorf("SessionExecution cohort member %s returned an invalid acknowledgement",
                          commands[i].ID);
    // Revisions are written as members pass, so earlier executions already hold new revisions when
    // a later member fails. The caller reconciles them all either way.
    executions[i].Revision = member->second->Revision;
  }
  return nullptr;
}

}  // namespace

// The order of checks picks the path. The cohort shape comes first, then receipts for commands
// that will not be claimed, then poll-claim adoption, then live hand-out, and finally a fresh
// claim.
base::Result<std::vector<ExecutionHandle>> Client::Receive(const base::Context& ctx,
                                                           const std::string& workerID,
                                                           const std::vector<Command>& commands) {
  if (commands.empty()) return std::vector<ExecutionHandle>{};
  // A cohort with a revision-0 member is refused before anything is receipted.
  if (isCohortCandidate(commands)) {
    if (!cohortShaped(commands, /*minRevision=*/0))
      return base::Fail(base::New("invalid SessionExecution cohort shape"));
    if (awaitsDelivery(commands)) return base::Fail(workercore::ErrBoundaryInputsAwaitingDelivery);
  }
  const Command& first = commands.front();
  // A single non-boundary command with execution identity is never receipted here. It is adopted
  // below or claimed exactly.
  const bool pollClaim =
      commands.size() == 1 && first.BoundaryID.empty() && hasExecutionIdentity(first);
  for (const Command& command : commands) {
    // Only commands about to be claimed skip the receipt. Any receipt failure ends Receive.
    if (hasExecutionIdentity(command) && (pollClaim || !command.BoundaryID.empty())) continue;
    TRY(recordReceipt(ctx, workerID, command));
  }
  // This comes after the receipts: in a multi-command batch without a boundary, every command is
  // receipted and then refused.
  if (first.BoundaryID.empty() && commands.size() != 1)
    return base::Fail(base::New("non-boundary execution claim must contain exactly one command"));
  // A claim id in the poll means the backend claimed the execution at poll time, so no claim
  // request is sent.
  if (pollClaim && !first.ExecutionClaimID.empty()) {
    pollClaimAdoption adoption = adoptPollClaim(workerID, first);
    if (adoption.Err) return base::Fail(adoption.Err);
    return std::vector<ExecutionHandle>{adoption.Execution};
  }
  // Executions already live are handed out again instead of being claimed twice.
  if (auto live = liveExecutions(commands)) return std::move(*live);
  if (!first.BoundaryID.empty()) return claimCohort(ctx, workerID, commands);
  return claimExactly(ctx, workerID, first);
}

// Yields one handle per command, in order: the live execution, or an empty handle for a command
// without identity. It gives nullopt as soon as a command with identity is not live, so the caller
// claims the batch.
std::optional<std::vector<ExecutionHandle>> Client::liveExecutions(
    const std::vector<Command>& commands) const {
  std::lock_guard lock(journal_->Mu());
  std::vector<ExecutionHandle> handles;
  for (const Command& command : commands) {
    auto live = executions_.find(command.ID);
    if (live != executions_.end()) {
      handles.emplace_back(live->second);
      continue;
    }
    if (hasExecutionIdentity(command)) return std::nullopt;
    handles.emplace_back(std::nullopt);
  }
  return handles;
}

base::Result<std::vector<ExecutionHandle>> Client::claimExactly(const base::Context& ctx,
                                                                const std::string& workerID,
                                                                const Command& command) {
  // The new execution carries the claim id that claimExecution journals and sends. On success its
  // revision is the acknowledged one.
  Execution execution = TRY(newExecution(workerID, command));
  base::Error err = claimExecution(ctx, command.ID, execution);
  if (!err) return std::vector<ExecutionHandle>{execution};
  // Only a definitive preclaim rejection earns a fallback receipt. Any other failure is returned
  // unchanged.
  if (!definitivePreclaimRejection(err)) return base::Fail(err);
  // The backend will never let this runtime claim the execution; the receipt tells
  // it the command at least arrived.
  if (base::Error receiptErr = recordReceipt(ctx, workerID, command))
    return base::Fail(
        base::Errorf("exact execution claim rejected (%v); record fallback transport receipt: %w",
                     err, receiptErr));
  // Even after a successful receipt the claim's error is returned, so no handle exists for the
  // rejected command.
  return base::Fail(err);
}

// The receipt's sequence and time are journaled and saved before the request. If the session
// counter stood at 4, two new commands get 5 and 6, and a resend of either keeps its number.
base::Error Client::recordReceipt(const base::Context& ctx, const std::string& workerID,
                                  const Command& command) {
  receipt recorded;
  {
    std::lock_guard lock(journal_->Mu());
    JournalState& state = journal_->State();
    auto found = state.receipts.find(command.ID);
    if (found == state.receipts.end()) {
      // A receipt sent again repeats its first sequence and time.
      const std::int64_t sequence = ++state.sequences[command.SessionID];
      found = state.receipts.emplace(command.ID, receipt{sequence, base::FormatRFC3339Nano(now())})
                  .first;
    }
    recorded = found->second;
  }
  // A failed save returns before the request, so the backend never sees an unsaved sequence.
  TRY(journal_->Save());
  const std::string path = TRY(RoutePath("/worker/commands/{}/receipt", {command.ID}));
  const commandReceiptBody body{
      .WorkerID = workerID,
      .SessionID = command.SessionID,
      .RuntimeID = command.RuntimeID,
      .RouteGeneration = command.RouteGeneration,
      .WorkerStateSeq = recorded.Sequence,
      .WorkerObservedAt = recorded.ObservedAt,
  };
  BackendCall call{.Method = "POST", .Path = path};
  call.Body = RecordBody(body);
  return core_->request(ctx, call);
}

// Handled false with no error means there was no claim id to adopt.
Client::pollClaimAdoption Client::adoptPollClaim(const std::string& workerID,
                                                 const Command& command) {
  const std::string claimID(base::TrimSpace(command.ExecutionClaimID));
  if (claimID.empty()) return {};
  if (!validPollClaimTuple(workerID, command))
    return {.Handled = true, .Err = base::New("invalid Poll-claimed SessionExecution tuple")};
  // Comparing this execution with journaled or live state tells a repeated poll of the same claim
  // (ErrPollClaimAlreadyAdopted) apart from a claim that changed.
  const Execution execution = executionFor(workerID, command, claimID);
  const journalExecution written{execution, "claimed"};
  {
    std::lock_guard lock(journal_->Mu());
    JournalState& state = journal_->State();
    if (auto durable = state.journalExecutions.find(command.ID);
        durable != state.journalExecutions.end()) {
      if (durable->second.Execution == execution)
        return {.Handled = true, .Err = ErrPollClaimAlreadyAdopted};
      return {.Handled = true,
              .Err = base::New("Poll claim changed after durable execution authority")};
    }
    if (auto live = executions_.find(command.ID); live != executions_.end()) {
      if (live->second == execution) return {.Handled = true, .Err = ErrPollClaimAlreadyAdopted};
      return {.Handled = true, .Err = base::New("Poll claim changed while execution is active")};
    }
    // The journal entry and the live execution are set under one lock, so no thread sees one
    // without the other.
    state.journalExecutions[command.ID] = written;
    executions_[command.ID] = execution;
  }
  if (base::Error err = journal_->Save()) {
    // Undo only what is still ours: another thread may have moved on meanwhile.
    std::lock_guard lock(journal_->Mu());
    JournalState& state = journal_->State();
    if (auto durable = state.journalExecutions.find(command.ID);
        durable != state.journalExecutions.end() && durable->second == written)
      state.journalExecutions.erase(durable);
    if (auto live = executions_.find(command.ID);
        live != executions_.end() && live->second == execution)
      executions_.erase(live);
    return {.Handled = true, .Err = err};
  }
  return {.Execution = execution, .Handled = true};
}

// Claims all boundary inputs in one request. Members are reserved as claim_sending and saved
// before the request, and they become claimed and live only after the acknowledgement passes and a
// second save.
base::Result<std::vector<ExecutionHandle>> Client::claimCohort(
    const base::Context& ctx, const std::string& workerID, const std::vector<Command>& commands) {
  // The shape is checked again with minimum revision 1, stricter than Receive's first check.
  if (!cohortShaped(commands, /*minRevision=*/1))
    return base::Fail(base::New("invalid SessionExecution cohort shape"));
  const Command& first = commands.front();
  std::vector<Execution> executions;
  cohortClaimBody body{
      .WorkerID = workerID, .RuntimeID = first.RuntimeID, .RouteGeneration = first.RouteGeneration};
  for (const Command& command : commands) {
    executions.push_back(TRY(newExecution(workerID, command)));
    body.Members.push_back(cohortClaimMember{.CommandID = command.ID,
                                             .ExecutionID = command.ExecutionID,
                                             .ClaimID = executions.back().ClaimID,
                                             .ExpectedRevision = command.ExecutionRevision});
  }
  // The path is built before any reservation, so a bad session or boundary id fails with nothing
  // reserved.
  const std::string path =
      TRY(RoutePath("/worker/sessions/{}/turn-boundaries/{}/session-executions/claim",
                    {first.SessionID, first.BoundaryID}));
  const std::vector<std::string> ids = commandIDs(commands);
  // reserveClaims refuses the whole cohort if any member already has journal, live or in-flight
  // state, or repeats a command id.
  TRY(reserveClaims(executions));
  if (base::Error err = journal_->Save()) {
    clearInflight(ids);
    return base::Fail(err);
  }
  cohortAcknowledgement ack;
  BackendCall call{.Method = "POST", .Path = path};
  call.Body = RecordBody(body);
  call.Reply = DecodeRecord(&ack);
  if (base::Error err = core_->request(ctx, call)) {
    // A definitive rejection drops every member's entry. Any other failure reconciles each member
    // as unknown, since the backend may have applied the claim.
    if (definitivePreclaimRejection(err))
      removeJournalExecutions(ids);
    else
      reconcileCohortUnknown(ctx, executions);
    clearInflight(ids);
    return base::Fail(err);
  }
  // A malformed acknowledgement leaves the claim's fate unknown, so every member is reconciled.
  // reconcileUnknown also clears in-flight marks.
  if (base::Error err = checkCohortAcknowledgement(workerID, commands, ack, executions)) {
    reconcileCohortUnknown(ctx, executions);
    return base::Fail(err);
  }
  {
    // All members move from in-flight to claimed and live under one lock.
    std::lock_guard lock(journal_->Mu());
    JournalState& state = journal_->State();
    for (const Execution& execution : executions) {
      executions_[execution.CommandID] = execution;
      state.journalExecutions[execution.CommandID] = journalExecution{execution, "claimed"};
      inflight_.erase(execution.CommandID);
    }
  }
  // If this save fails, the backend holds claims the disk may still list as claim_sending, so each
  // member is reconciled and none is returned.
  if (base::Error err = journal_->Save()) {
    reconcileCohortUnknown(ctx, executions);
    return base::Fail(err);
  }
  // Handles come back in command order, each with its acknowledged revision.
  return std::vector<ExecutionHandle>(executions.begin(), executions.end());
}

}  // namespace workerhttp
