/*
 * Keeps turn boundaries keyed by session id and boundary id under one mutex. Each boundary moves
 * from "results_persisted" through "result_context_confirmed", "successor_open" and
 * "inputs_progress" to "inputs_accepted". Each change parses its body, locks, finds the boundary
 * and lets refuse check, in order, that the boundary exists, that the body is a JSON object, the
 * allowed states and the expected version. Only then does it change the boundary, bump Version and
 * answer with snapshot. Failures carry an ErrorEnvelope body.
 */
#include "support/fake_backend/turn_boundary_state.h"

#include <algorithm>

#include "support/fake_backend/json_members.h"
#include "support/fake_backend/route_table.h"

namespace fakebackend {
namespace {

// Pairs the status with an ErrorEnvelope body so every failure reply has the same shape.
TurnBoundaryState::Reply boundaryFailure(int status, std::string_view code,
                                         std::string_view detail) {
  return {status, ErrorEnvelope(code, detail)};
}

// True when some receipt has phase "terminal" and names this command id.
bool terminalReceiptFor(const FakeBoundary& boundary, const std::string& commandID) {
  return std::ranges::any_of(boundary.Receipts, [&](const nlohmann::json& receipt) {
    return TextMember(receipt, "phase") == "terminal" &&
           TextMember(receipt, "command_id") == commandID;
  });
}

// Every input id needs a terminal receipt; a boundary with no inputs counts as all terminal.
bool everyInputTerminal(const FakeBoundary& boundary) {
  return std::ranges::all_of(boundary.Inputs, [&](const nlohmann::json& input) {
    return terminalReceiptFor(boundary, TextMember(input, "id"));
  });
}

}  // namespace

void TurnBoundaryState::Put(FakeBoundary boundary) {
  std::lock_guard lock(mu_);
  // The key comes from the boundary's own SessionID and ID, so a second Put with the same pair
  // replaces the first.
  boundaries_[{boundary.SessionID, boundary.ID}] = std::move(boundary);
}

std::optional<FakeBoundary> TurnBoundaryState::Get(const std::string& sessionID,
                                                   const std::string& id) const {
  std::lock_guard lock(mu_);
  const FakeBoundary* found = find(sessionID, id);
  if (found == nullptr) return std::nullopt;
  // Returns a copy, so the test can look at it after the lock is released.
  return *found;
}

TurnBoundaryState::Reply TurnBoundaryState::Read(const std::string& sessionID,
                                                 const std::string& id) const {
  std::lock_guard lock(mu_);
  const FakeBoundary* found = find(sessionID, id);
  if (found == nullptr)
    return boundaryFailure(404, "turn_boundary_not_found", "turn boundary not found");
  // The snapshot leaves out Inputs and Receipts; only the inputs route gives the sealed commands.
  return {200, snapshot(*found)};
}

TurnBoundaryState::Reply TurnBoundaryState::Inputs(const std::string& sessionID,
                                                   const std::string& id) const {
  std::lock_guard lock(mu_);
  const FakeBoundary* found = find(sessionID, id);
  if (found == nullptr)
    return boundaryFailure(404, "turn_boundary_not_found", "turn boundary not found");
  return {200,
          {{"boundary_id", found->ID},
           {"sealed_input_seq", found->SealedInputSeq},
           {"inputs", found->Inputs}}};
}

TurnBoundaryState::Reply TurnBoundaryState::ResultReceipt(const std::string& sessionID,
                                                          const std::string& id,
                                                          const std::string& body) {
  // The body is parsed before the lock is taken; an empty result makes refuse answer 400.
  std::optional<nlohmann::json> request = ParseObject(body);
  std::lock_guard lock(mu_);
  FakeBoundary* found = find(sessionID, id);
  // Only a boundary in "results_persisted" with a matching expected_version gets past this check.
  if (auto refused = refuse(found, request ? &*request : nullptr, {"results_persisted"}))
    return *refused;
  nlohmann::json receipt = {{"receipt_id", TextMember(*request, "receipt_id")},
                            {"provider", TextMember(*request, "provider")},
                            {"native_session_id", TextMember(*request, "native_session_id")},
                            {"context_revision", TextMember(*request, "context_revision")}};
  // When the boundary already holds a receipt with a non-empty receipt_id, that id replaces the
  // request's; the other three members come from the request.
  if (found->ResultReceipt.is_object() && !TextMember(found->ResultReceipt, "receipt_id").empty())
    receipt["receipt_id"] = TextMember(found->ResultReceipt, "receipt_id");
  found->ResultReceipt = receipt;
  found->State = "result_context_confirmed";
  // Bumping Version makes a retry that carries the old expected_version fail with 409.
  found->Version++;
  return {200, snapshot(*found)};
}

TurnBoundaryState::Reply TurnBoundaryState::Successor(const std::string& sessionID,
                                                      const std::string& id,
                                                      const std::string& body) {
  std::optional<nlohmann::json> request = ParseObject(body);
  std::lock_guard lock(mu_);
  FakeBoundary* found = find(sessionID, id);
  if (auto refused = refuse(found, request ? &*request : nullptr, {"result_context_confirmed"}))
    return *refused;
  // Holding receipt "r-1", a request naming "r-2" or carrying an empty successor token gets 409
  // and changes nothing.
  if (TextMember(*request, "result_receipt_id") != TextMember(found->ResultReceipt, "receipt_id") ||
      TextMember(*request, "successor_token_id").empty())
    return boundaryFailure(409, "turn_boundary_receipt_mismatch",
                           "successor names another receipt");
  found->SuccessorTokenID = TextMember(*request, "successor_token_id");
  // The sealed input sequence is taken from the request as it opens the successor.
  found->SealedInputSeq = IntMember(*request, "sealed_input_seq");
  found->State = "successor_open";
  found->Version++;
  return {200, snapshot(*found)};
}

TurnBoundaryState::Reply TurnBoundaryState::InputReceipt(const std::string& sessionID,
                                                         const std::string& id,
                                                         const std::string& body) {
  std::optional<nlohmann::json> request = ParseObject(body);
  std::lock_guard lock(mu_);
  FakeBoundary* found = find(sessionID, id);
  // The repeat check runs before refuse, so a receipt whose native_request_id and phase have been
  // seen answers 200 with the snapshot even when the state has moved on or the version is stale.
  if (found != nullptr && request) {
    const bool repeated = std::ranges::any_of(found->Receipts, [&](const nlohmann::json& taken) {
      return TextMember(taken, "native_request_id") == TextMember(*request, "native_request_id") &&
             TextMember(taken, "phase") == TextMember(*request, "phase");
    });
    if (repeated) return {200, snapshot(*found)};
  }
  // New receipts are taken only while the successor is open or inputs are in progress; after
  // "inputs_accepted" they get 409.
  if (auto refused =
          refuse(found, request ? &*request : nullptr, {"successor_open", "inputs_progress"}))
    return *refused;
  const std::string phase = TextMember(*request, "phase");
  const std::string commandID = TextMember(*request, "command_id");
  const bool knownInput = std::ranges::any_of(found->Inputs, [&](const nlohmann::json& input) {
    return TextMember(input, "id") == commandID;
  });
  // Answers 422 when the phase is neither "accepted" nor "terminal", when the command id is not
  // among Inputs, or when the token differs from the successor's.
  if ((phase != "accepted" && phase != "terminal") || !knownInput ||
      TextMember(*request, "successor_token_id") != found->SuccessorTokenID)
    return boundaryFailure(422, "invalid_input_receipt",
                           "receipt names no input of this successor");
  found->Receipts.push_back(*request);
  // Decided after the receipt is added. With inputs A and B, a terminal receipt for A leaves
  // "inputs_progress" and one for B reaches "inputs_accepted"; "accepted" receipts alone never
  // finish it.
  found->State = everyInputTerminal(*found) ? "inputs_accepted" : "inputs_progress";
  found->Version++;
  return {200, snapshot(*found)};
}

nlohmann::json TurnBoundaryState::ToJSON() const {
  std::lock_guard lock(mu_);
  nlohmann::json all = nlohmann::json::object();
  for (const auto& [key, boundary] : boundaries_)
    all[key.first + "/" + key.second] = snapshot(boundary);
  return all;
}

std::optional<TurnBoundaryState::Reply> TurnBoundaryState::refuse(
    const FakeBoundary* boundary, const nlohmann::json* body,
    std::initializer_list<std::string_view> states) const {
  // The order of checks decides the reply: an unknown boundary with a bad body gets 404, not 400,
  // and a wrong state is reported before a wrong version.
  if (boundary == nullptr)
    return boundaryFailure(404, "turn_boundary_not_found", "turn boundary not found");
  if (body == nullptr) return boundaryFailure(400, "invalid_request", "body must be a JSON object");
  if (std::ranges::find(states, boundary->State) == states.end())
    return boundaryFailure(409, "turn_boundary_state_conflict", "state does not allow the request");
  // The request must carry the current Version, which is 1 for a fresh boundary.
  if (IntMember(*body, "expected_version") != boundary->Version)
    return boundaryFailure(409, "turn_boundary_version_conflict", "version does not match");
  return std::nullopt;
}

nlohmann::json TurnBoundaryState::snapshot(const FakeBoundary& boundary) {
  // The snapshot carries InputSeqs, not the Inputs commands or the Receipts.
  return {{"id", boundary.ID},
          {"session_id", boundary.SessionID},
          {"state", boundary.State},
          {"version", boundary.Version},
          {"turn_epoch", boundary.TurnEpoch},
          {"sealed_input_seq", boundary.SealedInputSeq},
          {"successor_token_id", boundary.SuccessorTokenID},
          {"input_seqs", boundary.InputSeqs},
          {"result_receipt", boundary.ResultReceipt}};
}

// The pointer stays valid while the entry is in the map, since std::map nodes don't move; callers
// use it only while holding mu_.
FakeBoundary* TurnBoundaryState::find(const std::string& sessionID, const std::string& id) {
  auto found = boundaries_.find({sessionID, id});
  return found == boundaries_.end() ? nullptr : &found->second;
}

const FakeBoundary* TurnBoundaryState::find(const std::string& sessionID,
                                            const std::string& id) const {
  auto found = boundaries_.find({sessionID, id});
  return found == boundaries_.end() ? nullptr : &found->second;
}

}  // namespace fakebackend
