// The stopped journal's ownership proof: before a stopped worker's journal is
// delivered with the handoff's reporting credential, every record must belong to
// exactly that source, as the journal says and as the backend confirms. The proof
// only reads from the backend; the one thing it keeps is the owner fields it read
// back for execution records that lacked them.
#include "workerhttp/client.h"

#include <sys/stat.h>

#include <cerrno>
#include <map>
#include <string>

#include "base/sprintf.h"
#include "base/system/os_error.h"
#include "base/text/strings.h"
#include "workerhttp/execution/poll_wire.h"
#include "workerhttp/execution/stopped_journal_proof.h"
#include "workerhttp/execution/stopped_source.h"
#include "workerhttp/execution/stopped_source_wire.h"
#include "workerhttp/journal/journal.h"
#include "workerhttp/request/route_path.h"

namespace workerhttp {
namespace {

using workercore::Execution;

// A record's owner counts as incomplete when its worker id or runtime id is blank, or its route
// generation is below 1. For example, a generation of 0 counts as missing, so the owner is read
// back from the backend.
bool ownerIncomplete(const Execution& execution) {
  return execution.WorkerID.empty() || execution.RuntimeID.empty() || execution.RouteGeneration < 1;
}

// A record names the source when it has both an id and a claim id, and each owner id it already
// carries equals the source's. A blank owner id passes here; the read-back later fills it.
bool namesSource(const Execution& execution, const StoppedSource& source) {
  return !execution.ID.empty() && !execution.ClaimID.empty() &&
         (execution.WorkerID.empty() || execution.WorkerID == source.WorkerID) &&
         (execution.RuntimeID.empty() || execution.RuntimeID == source.RuntimeID);
}

// Every working record still stands in the journal exactly as copied, so writing the
// owners back cannot undo a change made meanwhile.
bool unchangedSinceCopy(const std::map<std::string, journalExecution>& working,
                        const std::map<std::string, journalExecution>& copied,
                        const std::map<std::string, journalExecution>& current) {
  // Only keys of the working map are checked, so records added to the journal since the copy do
  // not fail the check. A record that was removed, or whose state or execution differs from the
  // copy, does fail it. The copy is the reference because the working records' owners may already
  // have been filled.
  for (const auto& [commandID, record] : working) {
    auto now = current.find(commandID);
    auto then = copied.find(commandID);
    if (now == current.end() || then == copied.end() || now->second.State != then->second.State ||
        now->second.Execution != then->second.Execution)
      return false;
  }
  return true;
}

}  // namespace

// The steps run in this order: read back missing owners into the working copy, collect owners,
// confirm each session with the backend, and write the filled owners back. Only then are the
// copied turn boundaries confirmed. Any failing step ends the proof, so nothing is written unless
// every session confirmation passed.
base::Error Client::validateStoppedSourceJournal(const base::Context& ctx,
                                                 const StoppedSource& source) {
  // A cancelled or expired context returns before the journal file is touched.
  if (base::Error err = ctx.Err()) return err;
  struct stat info {};
  // `lstat` does not follow a final symlink, so a link at the journal path is looked at itself.
  if (::lstat(journal_->Path().c_str(), &info) != 0)
    return base::Errorf("exact stopped Worker journal is unavailable: %w",
                        base::PathError("lstat", journal_->Path(), errno));
  JournalState copied;
  {
    // The snapshot is taken under the journal mutex, so the proof works on one consistent state
    // while its backend reads run without the lock.
    std::lock_guard lock(journal_->Mu());
    copied = journal_->State();
  }
  // The working copy takes the owners read back; the copy stays as read.
  JournalState working = copied;
  // This value gathers sessions, their route generations, executions by command and exact boundary
  // owners across the steps that follow.
  stoppedJournalOwners owners;
  TRY(readBackStoppedExecutionOwners(ctx, source, working.journalExecutions, owners));
  // This runs after the read-back, so it sees owner fields that were filled from the backend.
  TRY(collectStoppedJournalOwners(working, source.WorkerID, source.RuntimeID, owners));
  std::map<std::string, std::string> canonicalOwners =
      TRY(confirmStoppedSessionOwners(ctx, source, working, owners));
  // This is the only step that changes the journal. It writes just the owners that the read-back
  // filled.
  TRY(writeBackStoppedExecutionOwners(working.journalExecutions, copied.journalExecutions));
  // Boundaries come from the copy, taken before any backend read.
  return confirmStoppedTurnBoundaries(ctx, copied.boundaries, owners.ExactBoundaryOwners,
                                      canonicalOwners);
}

base::Error Client::readBackStoppedExecutionOwners(const base::Context& ctx,
                                                   const StoppedSource& source,
                                                   std::map<std::string, journalExecution>& working,
                                                   stoppedJournalOwners& owners) {
  for (auto& [commandID, record] : working) {
    Execution& execution = record.Execution;
    // The map key must equal the trimmed command id. For example, key "c1" with CommandID " c1 "
    // passes, while "c2" fails.
    if (base::TrimSpace(execution.CommandID) != commandID || !namesSource(execution, source))
      return base::New("stopped Worker journal execution owner does not match the exact source");
    // Only incomplete records cost a request. The read-back has already required its owner to
    // equal the source, so the filled fields take the source's ids.
    if (ownerIncomplete(execution)) {
      executionObservationWire owner = TRY(readStoppedSourceExecutionOwner(ctx, source, execution));
      execution.WorkerID = owner.OwnerWorkerID;
      execution.RuntimeID = owner.OwnerRuntimeID;
      execution.RouteGeneration = owner.OwnerRouteGeneration;
    }
    // The session is recorded with the generation as it stands after filling.
    TRY(owners.RecordSession(execution.SessionID, execution.RouteGeneration));
    owners.ExecutionsByCommand[commandID] = execution;
  }
  return nullptr;
}

base::Result<std::map<std::string, std::string>> Client::confirmStoppedSessionOwners(
    const base::Context& ctx, const StoppedSource& source, const JournalState& working,
    const stoppedJournalOwners& owners) {
  std::map<std::string, std::string> canonicalOwners;
  // The context is checked before each session's request, so a long session list stops on
  // cancellation.
  for (const std::string& sessionID : owners.Sessions) {
    if (base::Error err = ctx.Err()) return base::Fail(err);
    auto owner = readStoppedSourceSessionOwner(ctx, source, sessionID);
    if (!owner) {
      const base::Error& err = owner.error();
      // A same-PC owner conflict is tolerated only for a session with no journal work. A skipped
      // session contributes no canonical boundary owner.
      if (isSamePCSessionOwnerConflict(err) && !stoppedSessionHasJournalWork(sessionID, working))
        continue;
      // A historical conflict is accepted only when the journal holds executions of that session.
      // Each of those executions must then pass its own owner read-back.
      if (!isHistoricalSessionOwnerConflict(err) ||
          !historicalSessionHasExactExecutions(sessionID, working))
        return base::Fail(err);
      TRY(verifyHistoricalExecutionOwners(ctx, source, sessionID, working.journalExecutions));
      continue;
    }
    // Generation 0 passes this check; only a negative generation is refused.
    if (owner->SessionID != sessionID || owner->WorkerID != source.WorkerID ||
        owner->RuntimeID != source.RuntimeID || owner->RouteGeneration < 0)
      return base::Fail(base::New("stopped Worker journal Session owner changed"));
    // Only sessions with a recorded generation are compared. For example, recorded 3 against
    // backend 4 fails.
    if (auto recorded = owners.RouteGenerations.find(sessionID);
        recorded != owners.RouteGenerations.end() && recorded->second != owner->RouteGeneration)
      return base::Fail(base::New("stopped Worker journal Session route generation changed"));
    // An active boundary that the journal does not hold is ignored.
    if (owner->ActiveBoundaryID.empty() || !working.boundaries.contains(owner->ActiveBoundaryID))
      continue;
    // Two different sessions naming the same boundary fail the proof.
    auto [named, added] = canonicalOwners.emplace(owner->ActiveBoundaryID, sessionID);
    if (!added && named->second != sessionID)
      return base::Fail(base::New(
          "stopped Worker journal turn boundary has conflicting canonical Session owners"));
  }
  return canonicalOwners;
}

base::Error Client::writeBackStoppedExecutionOwners(
    const std::map<std::string, journalExecution>& working,
    const std::map<std::string, journalExecution>& copied) {
  bool replaced = false;
  {
    std::lock_guard lock(journal_->Mu());
    std::map<std::string, journalExecution>& current = journal_->State().journalExecutions;
    // The check and the replacement happen under one lock, so no change can slip in between them.
    if (!unchangedSinceCopy(working, copied, current))
      return base::New("stopped Worker journal execution changed during owner validation");
    for (const auto& [commandID, record] : working) {
      // Records equal to the live ones are skipped. Every key is present, since the check above
      // requires it.
      if (record.Execution == current[commandID].Execution) continue;
      current[commandID] = record;
      replaced = true;
    }
  }
  // If no owner was filled, the proof saves nothing.
  if (!replaced) return nullptr;
  // The save runs after the lock is released.
  if (base::Error err = journal_->Save())
    return base::Errorf("persist exact stopped Worker execution owners: %w", err);
  return nullptr;
}

base::Error Client::confirmStoppedTurnBoundaries(
    const base::Context& ctx, const std::map<std::string, boundaryState>& boundaries,
    const std::map<std::string, std::string>& exactOwners,
    const std::map<std::string, std::string>& canonicalOwners) {
  // Every key is validated before any request, so a malformed boundary fails without backend
  // traffic.
  for (const auto& [key, boundary] : boundaries)
    if (key.empty() || key != boundary.ID)
      return base::New("stopped Worker journal contains an invalid turn boundary");
  for (const auto& [key, boundary] : boundaries) {
    auto exact = exactOwners.find(key);
    auto canonical = canonicalOwners.find(key);
    // A boundary with neither an exact owner nor a canonical owner cannot be confirmed.
    if (exact == exactOwners.end() && canonical == canonicalOwners.end())
      return base::Errorf(
          "stopped Worker journal turn boundary %s has no exact Session owner; manual recovery "
          "is required",
          key);
    // The exact owner wins. If a canonical owner also exists and differs from it, the next check
    // fails.
    const std::string& owner = exact != exactOwners.end() ? exact->second : canonical->second;
    if (canonical != canonicalOwners.end() && canonical->second != owner)
      return base::New(
          "stopped Worker journal turn boundary has conflicting canonical Session owners");
    auto seen = getBoundary(ctx, owner, key);
    if (!seen) return base::Errorf("read exact stopped Worker turn boundary: %w", seen.error());
    // The backend's version must equal the copied one, so a boundary that moved since the copy
    // fails.
    if (seen->ID != key || seen->SessionID != owner || seen->Version != boundary.Version)
      return base::New("stopped Worker journal turn boundary changed");
  }
  return nullptr;
}

base::Result<executionObservationWire> Client::readStoppedSourceExecutionOwner(
    const base::Context& ctx, const StoppedSource& source, const Execution& execution) {
  // The record's own generation is used when it is at least 1, otherwise the source's expected
  // one. For example, a record at 0 with expected 5 queries 5, and the backend must report owner
  // generation 5.
  const std::int64_t routeGeneration =
      execution.RouteGeneration >= 1 ? execution.RouteGeneration : source.ExpectedGeneration;
  executionObservationWire owner;
  auto read = [&]() -> base::Error {
    const std::string path = TRY(RoutePath("/worker/session-executions/{}", {execution.ID}));
    BackendCall call{
        .Method = "GET",
        .Path = path,
        .Query = base::QueryValues{{"command_id", {execution.CommandID}},
                                   {"route_generation", {std::to_string(routeGeneration)}},
                                   {"runtime_id", {source.RuntimeID}},
                                   {"session_id", {execution.SessionID}},
                                   {"worker_id", {source.WorkerID}}},
    };
    call.Reply = DecodeRecord(&owner);
    return core_->request(ctx, call);
  };
  if (base::Error err = read())
    return base::Fail(
        base::Errorf("read exact stopped Worker execution owner %s: %w", execution.ID, err));
  // The backend revision may be newer than the record's, never older.
  if (owner.ID != execution.ID || owner.SessionID != execution.SessionID ||
      owner.CommandID != execution.CommandID || owner.ClaimID != execution.ClaimID ||
      owner.OwnerWorkerID != source.WorkerID || owner.OwnerRuntimeID != source.RuntimeID ||
      owner.OwnerRouteGeneration != routeGeneration || owner.Revision < execution.Revision)
    return base::Fail(
        base::New("stopped Worker journal execution has no exact backend source owner"));
  return owner;
}

base::Result<stoppedSessionOwner> Client::readStoppedSourceSessionOwner(
    const base::Context& ctx, const StoppedSource& source, const std::string& sessionID) {
  stoppedSessionOwner owner;
  auto read = [&]() -> base::Error {
    const std::string path = TRY(RoutePath("/worker/sessions/{}/state", {sessionID}));
    // The reply is returned unchecked; `confirmStoppedSessionOwners` compares its ids and
    // generation against the source.
    BackendCall call{.Method = "GET",
                     .Path = path,
                     .Query = base::QueryValues{{"route_generation", {"0"}},
                                                {"runtime_id", {source.RuntimeID}},
                                                {"worker_id", {source.WorkerID}}}};
    call.Reply = DecodeRecord(&owner);
    return core_->request(ctx, call);
  };
  if (base::Error err = read())
    return base::Fail(
        base::Errorf("read exact stopped Worker Session owner %s: %w", sessionID, err));
  return owner;
}

// Every journal execution of the session is read back. If there are none, this fails.
base::Error Client::verifyHistoricalExecutionOwners(
    const base::Context& ctx, const StoppedSource& source, const std::string& sessionID,
    const std::map<std::string, journalExecution>& executions) {
  bool found = false;
  for (const auto& [commandID, record] : executions) {
    // Session ids are compared after trimming the record's value.
    if (base::TrimSpace(record.Execution.SessionID) != sessionID) continue;
    TRY(readStoppedSourceExecutionOwner(ctx, source, record.Execution));
    found = true;
  }
  if (!found)
    return base::New(
        "stopped Worker Session owner conflict has no exact journal execution readback");
  return nullptr;
}

}  // namespace workerhttp
