// The fake backend's turn boundaries: each boundary's state, version, result
// receipt, successor and sealed inputs, moved forward only by requests that name
// the current version, with repeated identical receipts recognised by their ids.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace fakebackend {

struct FakeBoundary {
  std::string ID;
  std::string SessionID;
  // "results_persisted", "result_context_confirmed", "successor_open",
  // "inputs_progress" or "inputs_accepted".
  std::string State = "results_persisted";
  std::int64_t Version = 1;
  std::int64_t TurnEpoch = 1;
  std::int64_t SealedInputSeq = 0;
  std::string SuccessorTokenID;
  std::vector<std::int64_t> InputSeqs;
  // {"receipt_id","provider","native_session_id","context_revision"}; null when none.
  nlohmann::json ResultReceipt;
  std::vector<nlohmann::json> Inputs;    // The sealed input commands.
  std::vector<nlohmann::json> Receipts;  // Every input receipt taken, in order.
};

// Safe for the server's threads and the test's thread at once.
class TurnBoundaryState {
 public:
  struct Reply {
    int Status = 200;
    nlohmann::json Body{};
  };

  // Creates or replaces a boundary.
  void Put(FakeBoundary boundary);
  std::optional<FakeBoundary> Get(const std::string& sessionID, const std::string& id) const;

  // GET <boundary>: the snapshot; 404 "turn_boundary_not_found" for an unknown one.
  Reply Read(const std::string& sessionID, const std::string& id) const;
  // GET <boundary>/inputs: {"boundary_id","sealed_input_seq","inputs"}.
  Reply Inputs(const std::string& sessionID, const std::string& id) const;
  // PUT <boundary>/result-receipt, from "results_persisted" to
  // "result_context_confirmed". A receipt the boundary already holds keeps its own id
  // (the backend's receipt wins).
  Reply ResultReceipt(const std::string& sessionID, const std::string& id, const std::string& body);
  // PUT <boundary>/successor, naming the held receipt id, from
  // "result_context_confirmed" to "successor_open".
  Reply Successor(const std::string& sessionID, const std::string& id, const std::string& body);
  // PUT <boundary>/input-receipt with the successor token: "accepted" moves to
  // "inputs_progress"; once every input has a "terminal" receipt, "inputs_accepted".
  // A receipt repeated with its native request id and phase is answered with the
  // current snapshot and changes nothing.
  Reply InputReceipt(const std::string& sessionID, const std::string& id, const std::string& body);

  // {session id + "/" + boundary id: snapshot}.
  nlohmann::json ToJSON() const;

 private:
  // Every change first finds the boundary and checks the version it names.
  std::optional<Reply> refuse(const FakeBoundary* boundary, const nlohmann::json* body,
                              std::initializer_list<std::string_view> states) const;
  static nlohmann::json snapshot(const FakeBoundary& boundary);
  FakeBoundary* find(const std::string& sessionID, const std::string& id);
  const FakeBoundary* find(const std::string& sessionID, const std::string& id) const;

  mutable std::mutex mu_;
  std::map<std::pair<std::string, std::string>, FakeBoundary> boundaries_;
};

}  // namespace fakebackend
