// The worker's side of a turn boundary: confirming the finished turn's result,
// opening the successor turn and fetching its sealed inputs, receipting each
// delivered input, and the journaled terminal receipt of each input's turn. Every
// change request names the boundary version it expects and carries identities
// derived from the boundary, so a repeat is recognisably the same request.
#include "workerhttp/client.h"

#include <algorithm>

#include "base/sprintf.h"
#include "base/text/strings.h"
#include "workercore/boundary_preparation.h"
#include "workercore/native_receipt.h"
#include "workercore/result.h"
#include "workerhttp/execution/boundary_wire.h"
#include "workerhttp/journal/journal.h"
#include "workerhttp/request/classify.h"
#include "workerhttp/request/route_path.h"

namespace workerhttp {
namespace {

using workercore::Command;

// Backend state names of a turn boundary; PrepareBoundary moves through them in this order, and
// input receipts may leave a boundary in inputs_progress before it reaches inputs_accepted.
constexpr std::string_view kResultsPersisted = "results_persisted";
constexpr std::string_view kResultContextConfirmed = "result_context_confirmed";
constexpr std::string_view kSuccessorOpen = "successor_open";
constexpr std::string_view kInputsProgress = "inputs_progress";
constexpr std::string_view kInputsAccepted = "inputs_accepted";

base::Result<std::string> boundaryPath(const std::string& sessionID, const std::string& boundaryID,
                                       std::string_view step = {}) {
  // RoutePath fills both ids into the template and can fail, which is passed on through TRY.
  std::string path =
      TRY(RoutePath("/worker/sessions/{}/turn-boundaries/{}", {sessionID, boundaryID}));
  // An empty step addresses the boundary itself; otherwise, for example, "inputs" yields
  // ".../turn-boundaries/{id}/inputs".
  if (!step.empty()) path += "/" + std::string(step);
  return path;
}

base::Error checkSnapshot(const boundaryState& snapshot, const std::string& sessionID,
                          const std::string& boundaryID) {
  // A snapshot without a session id is accepted, since callers set SessionID themselves; a version
  // of 0 or less is rejected because every change request sends it as ExpectedVersion.
  if (snapshot.ID == boundaryID &&
      (snapshot.SessionID.empty() || snapshot.SessionID == sessionID) && snapshot.Version > 0)
    return nullptr;
  return base::Errorf("turn boundary %s returned an invalid snapshot", boundaryID);
}

std::int64_t largestInputSeq(const boundaryState& snapshot) {
  // Zero stands for "nothing sealed", which PrepareBoundary rejects as missing successor identity;
  // otherwise the result is the maximum, for example 5 for seqs {3, 1, 5}.
  if (!snapshot.InputSeqs || snapshot.InputSeqs->empty()) return 0;
  return std::ranges::max(*snapshot.InputSeqs);
}

// The native session id and context revision the result receipt names: the
// result's own, each blank one taken from a receipt the backend already holds.
std::pair<std::string, std::string> nativeContext(const workercore::Result& result,
                                                  const boundaryState& snapshot) {
  std::string nativeSessionID = result.NativeSessionID;
  std::string contextRevision = result.ContextRevision;
  if (snapshot.ResultReceipt) {
    // Whitespace-only values count as blank, so a receipt's value replaces them.
    if (base::TrimSpace(nativeSessionID).empty())
      nativeSessionID = snapshot.ResultReceipt->NativeSessionID;
    if (base::TrimSpace(contextRevision).empty())
      contextRevision = snapshot.ResultReceipt->ContextRevision;
  }
  return {nativeSessionID, contextRevision};
}

}  // namespace

base::Result<boundaryState> Client::getBoundary(const base::Context& ctx,
                                                const std::string& sessionID,
                                                const std::string& boundaryID) {
  // Reads the boundary with no request body; the decoded snapshot must pass the same identity
  // check as a change reply.
  const std::string path = TRY(boundaryPath(sessionID, boundaryID));
  boundaryState snapshot;
  BackendCall call{.Method = "GET", .Path = path};
  call.Reply = DecodeRecord(&snapshot);
  TRY(core_->request(ctx, call));
  TRY(checkSnapshot(snapshot, sessionID, boundaryID));
  return snapshot;
}

// The reply of every change request is the backend's newest snapshot; it gets the
// same check as a read, so a snapshot of another boundary is never recorded.
base::Result<boundaryState> Client::putBoundary(const base::Context& ctx,
                                                const std::string& sessionID,
                                                const std::string& boundaryID,
                                                std::string_view step, const BodyWriter& body) {
  const std::string path = TRY(boundaryPath(sessionID, boundaryID, step));
  boundaryState snapshot;
  BackendCall call{.Method = "PUT", .Path = path, .Body = body};
  call.Reply = DecodeRecord(&snapshot);
  TRY(core_->request(ctx, call));
  TRY(checkSnapshot(snapshot, sessionID, boundaryID));
  return snapshot;
}

// Replaces any earlier snapshot of the same boundary id; the lock is released before Save, which
// persists the whole journal.
base::Error Client::recordBoundary(const boundaryState& snapshot) {
  {
    std::lock_guard lock(journal_->Mu());
    journal_->State().boundaries[snapshot.ID] = snapshot;
  }
  return journal_->Save();
}

base::Result<workercore::BoundaryPreparation> Client::PrepareBoundary(
    const base::Context& ctx, const std::string& provider, const std::string& boundaryID,
    const workercore::Result& result, const std::vector<Command>& commands) {
  // Only the first command supplies the session id and capability, so all commands are assumed to
  // share one session.
  if (base::TrimSpace(boundaryID).empty() || commands.empty())
    return base::Fail(base::New("turn boundary preparation requires commands"));
  const Command& first = commands.front();
  const std::string& sessionID = first.SessionID;
  boundaryState snapshot = TRY(getBoundary(ctx, sessionID, boundaryID));
  // Every input already accepted means there is nothing to deliver; the snapshot is still
  // journaled so CommitBoundary sees the accepted state without a read.
  if (snapshot.State == kInputsAccepted) {
    snapshot.SessionID = sessionID;
    TRY(recordBoundary(snapshot));
    return workercore::BoundaryPreparation{.InputsAccepted = true, .Commands = {}};
  }
  const auto [nativeSessionID, contextRevision] = nativeContext(result, snapshot);
  if (snapshot.State == kResultsPersisted) {
    // The receipt id is derived from these two values, so a blank one would give a receipt that
    // cannot be matched on repeat.
    if (base::TrimSpace(nativeSessionID).empty() || base::TrimSpace(contextRevision).empty())
      return base::Fail(base::New("turn boundary preparation requires exact native context"));
    const resultReceiptBody body{
        .ReceiptID = resultReceiptID(boundaryID, nativeSessionID, contextRevision),
        .Provider = provider,
        .NativeSessionID = nativeSessionID,
        .ContextRevision = contextRevision,
        .ExpectedVersion = snapshot.Version,
    };
    // Advances the snapshot, which the backend may now report as result_context_confirmed; the
    // next check then continues straight to opening the successor.
    snapshot = TRY(putBoundary(ctx, sessionID, boundaryID, "result-receipt", RecordBody(body)));
  }
  // The backend's receipt wins over the one computed here, also when it names
  // another id.
  std::string receiptID = resultReceiptID(boundaryID, nativeSessionID, contextRevision);
  if (snapshot.ResultReceipt && !snapshot.ResultReceipt->ReceiptID.empty())
    receiptID = snapshot.ResultReceipt->ReceiptID;
  if (snapshot.State == kResultContextConfirmed) {
    const std::int64_t sealed = largestInputSeq(snapshot);
    // For example, seqs {2, 4} and TurnEpoch 3 send SealedInputSeq 4 and SuccessorTurnEpoch 4; an
    // epoch or seq below 1 means the snapshot carries no usable identity.
    if (sealed < 1 || snapshot.TurnEpoch < 1 || receiptID.empty())
      return base::Fail(base::Errorf("turn boundary %s is missing successor identity", boundaryID));
    const successorBody body{
        .ResultReceiptID = receiptID,
        .SuccessorTurnEpoch = snapshot.TurnEpoch + 1,
        .SuccessorTokenID = successorTokenID(boundaryID, contextRevision),
        .SealedInputSeq = sealed,
        .ExpectedVersion = snapshot.Version,
    };
    snapshot = TRY(putBoundary(ctx, sessionID, boundaryID, "successor", RecordBody(body)));
  }
  snapshot.SessionID = sessionID;
  // A boundary in any other state, including results_persisted when the receipt reply did not
  // advance it, cannot deliver inputs.
  if (snapshot.State != kSuccessorOpen && snapshot.State != kInputsAccepted)
    return base::Fail(base::Errorf("turn boundary %s did not open a successor (state %q)",
                                   boundaryID, snapshot.State));
  boundaryInputs inputs;
  const std::string inputsPath = TRY(boundaryPath(sessionID, boundaryID, "inputs"));
  BackendCall call{.Method = "GET", .Path = inputsPath};
  call.Reply = DecodeRecord(&inputs);
  TRY(core_->request(ctx, call));
  // The inputs must belong to this boundary, match the snapshot's SealedInputSeq exactly and be
  // non-empty; a successor opened with no inputs is treated as an error.
  if (inputs.BoundaryID != boundaryID || inputs.SealedInputSeq != snapshot.SealedInputSeq ||
      inputs.Inputs.empty())
    return base::Fail(
        base::Errorf("turn boundary %s returned an invalid input snapshot", boundaryID));
  if (!std::ranges::all_of(inputs.Inputs,
                           [&](const Command& input) { return input.SessionID == sessionID; }))
    return base::Fail(
        base::Errorf("turn boundary %s returned another session's input", boundaryID));
  // Only inputs known to be this session's get its capability.
  for (Command& input : inputs.Inputs) input.SessionCapability = first.SessionCapability;
  // The boundary is journaled only after its inputs are checked, so CommitBoundary later finds the
  // successor token without another read.
  TRY(recordBoundary(snapshot));
  return workercore::BoundaryPreparation{.Commands = std::move(inputs.Inputs)};
}

base::Error Client::CommitBoundary(const base::Context& ctx, const std::string& sessionID,
                                   const std::string& boundaryID,
                                   const std::vector<Command>& commands,
                                   const std::vector<workercore::NativeReceipt>& receipts) {
  // One native receipt per command, paired by position.
  if (base::TrimSpace(boundaryID).empty() || commands.empty() || commands.size() != receipts.size())
    return base::New("turn boundary input receipt shape is invalid");
  std::optional<boundaryState> recorded;
  {
    std::lock_guard lock(journal_->Mu());
    const auto& boundaries = journal_->State().boundaries;
    if (auto found = boundaries.find(boundaryID); found != boundaries.end())
      recorded = found->second;
  }
  // A journaled snapshot is preferred, so a retry continues from the version and token the last
  // accepted receipt left; the backend is read only when none is journaled.
  boundaryState snapshot = recorded ? *recorded : TRY(getBoundary(ctx, sessionID, boundaryID));
  snapshot.SessionID = sessionID;
  // Already accepted inputs make a repeat commit a no-op that returns success.
  if (snapshot.State == kInputsAccepted) return nullptr;
  if ((snapshot.State != kSuccessorOpen && snapshot.State != kInputsProgress) ||
      snapshot.SuccessorTokenID.empty())
    return base::Errorf("turn boundary %s is not ready for an input receipt", boundaryID);
  // Receipts are sent one at a time; a failure returns at once, leaving the journal with the
  // snapshot recorded before this call, not the one from the last accepted receipt.
  for (std::size_t i = 0; i < commands.size(); ++i) {
    const std::string& commandID = commands[i].ID;
    const std::string receiptID(base::TrimSpace(receipts[i].ID));
    if (commandID.empty() || receiptID.empty())
      return base::Errorf("turn boundary %s contains an empty receipt identity", boundaryID);
    // The delivery and native request ids are derived from the boundary, command and receipt, so
    // resending the same receipt produces the same request.
    const inputReceiptBody body{
        .DeliveryID = deliveryID(boundaryID),
        .SuccessorTokenID = snapshot.SuccessorTokenID,
        .Phase = "accepted",
        .CommandID = commandID,
        .NativeReceiptID = receiptID,
        .NativeRequestID = nativeRequestID(boundaryID, commandID, receiptID),
        .ExpectedVersion = snapshot.Version,
    };
    // Each receipt names the version and successor token the previous one left.
    snapshot = TRY(putBoundary(ctx, sessionID, boundaryID, "input-receipt", RecordBody(body)));
    snapshot.SessionID = sessionID;
  }
  // Journals the final snapshot, which the backend may report as inputs_accepted.
  return recordBoundary(snapshot);
}

base::Error Client::FinishBoundary(const base::Context& ctx, const std::string& sessionID,
                                   const std::string& boundaryID, const Command& command,
                                   const workercore::NativeReceipt& receipt,
                                   const std::string& stopReason) {
  // Checks that every field of the staging key and receipt is non-empty before anything is
  // journaled.
  if (sessionID.empty() || boundaryID.empty() || command.ID.empty() ||
      base::TrimSpace(receipt.ID).empty() || base::TrimSpace(stopReason).empty())
    return base::Errorf("turn boundary %s terminal receipt identity is incomplete", boundaryID);
  // The staging key; a repeat for the same command and receipt overwrites the staged entry instead
  // of adding a second one.
  const std::string identity =
      boundaryTerminalIdentity(sessionID, boundaryID, command.ID, receipt.ID);
  journalBoundaryTerminal terminal{
      .SessionID = sessionID,
      .BoundaryID = boundaryID,
      .Command = command,
      .Receipt = receipt,
      .StopReason = std::string(base::TrimSpace(stopReason)),
  };
  // The journal never holds the capability, and the receipt needs none.
  terminal.Command.SessionCapability = {};
  {
    std::lock_guard lock(journal_->Mu());
    journal_->State().pendingBoundaryTerminals[identity] = terminal;
  }
  // The terminal is made durable before it is sent, so a crash or send failure leaves it for
  // replay.
  TRY(journal_->Save());
  return flushBoundaryTerminal(ctx, identity, terminal);
}

base::Error Client::flushBoundaryTerminal(const base::Context& ctx, const std::string& identity,
                                          const journalBoundaryTerminal& terminal) {
  // A terminal staged by a save that failed is sent only once a save succeeds.
  TRY(journal_->EnsureSaved());
  const std::string& boundaryID = terminal.BoundaryID;
  // The terminal receipt is built from a fresh read, not from the journaled snapshot, so it names
  // the backend's current version and successor token.
  auto snapshot = getBoundary(ctx, terminal.SessionID, boundaryID);
  if (!snapshot) {
    // Only a definitive client rejection drops the staged terminal; other failures keep it for
    // replay.
    if (definitiveClientRejection(snapshot.error())) discardBoundaryTerminal(identity, boundaryID);
    return snapshot.error();
  }
  // Once every input is accepted the terminal receipt is skipped, and the entry is still forgotten
  // below.
  if (snapshot->State != kInputsAccepted) {
    const std::string receiptID(base::TrimSpace(terminal.Receipt.ID));
    const std::string stopReason(base::TrimSpace(terminal.StopReason));
    // The successor token comes from the backend; an empty one stops the send, and the entry stays
    // staged.
    if (snapshot->SuccessorTokenID.empty() || terminal.Command.ID.empty() || receiptID.empty() ||
        stopReason.empty())
      return base::Errorf("turn boundary %s terminal receipt identity is incomplete", boundaryID);
    const inputReceiptBody body{
        .DeliveryID = deliveryID(boundaryID),
        .SuccessorTokenID = snapshot->SuccessorTokenID,
        .Phase = "terminal",
        .CommandID = terminal.Command.ID,
        .NativeReceiptID = receiptID,
        .NativeRequestID = nativeRequestID(boundaryID, terminal.Command.ID, receiptID),
        .StopReason = stopReason,
        .ExpectedVersion = snapshot->Version,
    };
    auto accepted =
        putBoundary(ctx, terminal.SessionID, boundaryID, "input-receipt", RecordBody(body));
    if (!accepted) {
      if (definitiveClientRejection(accepted.error()))
        discardBoundaryTerminal(identity, boundaryID);
      return accepted.error();  // Anything else stays staged for the poll's replay.
    }
  }
  // Sent, or no longer needed once every input is accepted.
  return forgetBoundaryTerminal(identity, boundaryID);
}

base::Error Client::forgetBoundaryTerminal(const std::string& identity,
                                           const std::string& boundaryID) {
  {
    std::lock_guard lock(journal_->Mu());
    JournalState& state = journal_->State();
    // Forgetting the terminal also removes the boundary's journaled snapshot, so a later
    // CommitBoundary for this boundary reads the backend again.
    state.pendingBoundaryTerminals.erase(identity);
    state.boundaries.erase(boundaryID);
  }
  return journal_->Save();
}

void Client::discardBoundaryTerminal(const std::string& identity, const std::string& boundaryID) {
  // The removal stands in memory; the next successful write carries it to the file.
  (void)forgetBoundaryTerminal(identity, boundaryID);
}

}  // namespace workerhttp
