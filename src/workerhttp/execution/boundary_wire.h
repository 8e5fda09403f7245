// The bodies of the turn-boundary requests and the input snapshot the backend
// returns, each readable and writable from one declared form; and the request
// identities derived from a boundary and its inputs.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/result.h"
#include "workercore/command.h"

namespace base::json {
class Writer;
}

namespace workerhttp {

// PUT <boundary>/result-receipt.
struct resultReceiptBody {
  std::string ReceiptID{};                    // "receipt_id"
  std::string Provider{};                     // "provider"
  std::string NativeSessionID{};              // "native_session_id"
  std::string ContextRevision{};              // "context_revision"
  std::vector<std::string> ResultEventIDs{};  // "result_event_ids", always empty
  std::int64_t ExpectedVersion = 0;           // "expected_version"

  void WriteJSON(base::json::Writer& writer) const;
  static base::Result<resultReceiptBody> FromJSON(const nlohmann::json& value);
  bool operator==(const resultReceiptBody&) const = default;
};

// PUT <boundary>/successor.
struct successorBody {
  std::string ResultReceiptID{};           // "result_receipt_id"
  std::int64_t SuccessorTurnEpoch = 0;     // "successor_turn_epoch"
  std::string SuccessorTokenID{};          // "successor_token_id"
  std::int64_t SealedInputSeq = 0;         // "sealed_input_seq"
  std::int64_t ExpectedVersion = 0;        // "expected_version"
  std::int64_t InputDeliveryProtocol = 3;  // "input_delivery_protocol"

  void WriteJSON(base::json::Writer& writer) const;
  static base::Result<successorBody> FromJSON(const nlohmann::json& value);
  bool operator==(const successorBody&) const = default;
};

// PUT <boundary>/input-receipt: phase "accepted" when an input was delivered,
// "terminal" (with a stop reason) when its turn ended.
struct inputReceiptBody {
  std::string DeliveryID{};          // "delivery_id"
  std::string SuccessorTokenID{};    // "successor_token_id"
  std::string Phase{};               // "phase"
  std::string CommandID{};           // "command_id"
  std::string NativeReceiptID{};     // "native_receipt_id"
  std::string NativeRequestID{};     // "native_request_id"
  std::string StopReason{};          // "stop_reason", omitted when empty
  std::int64_t ExpectedVersion = 0;  // "expected_version"

  void WriteJSON(base::json::Writer& writer) const;
  static base::Result<inputReceiptBody> FromJSON(const nlohmann::json& value);
  bool operator==(const inputReceiptBody&) const = default;
};

// The reply of GET <boundary>/inputs.
struct boundaryInputs {
  std::string BoundaryID{};                   // "boundary_id"
  std::int64_t SealedInputSeq = 0;            // "sealed_input_seq"
  std::vector<workercore::Command> Inputs{};  // "inputs"

  void WriteJSON(base::json::Writer& writer) const;
  static base::Result<boundaryInputs> FromJSON(const nlohmann::json& value);
  bool operator==(const boundaryInputs&) const = default;
};

// The request identities of a boundary, each computed by stableID.
std::string resultReceiptID(std::string_view boundaryID, std::string_view nativeSessionID,
                            std::string_view contextRevision);
std::string successorTokenID(std::string_view boundaryID, std::string_view contextRevision);
std::string deliveryID(std::string_view boundaryID);
std::string nativeRequestID(std::string_view boundaryID, std::string_view commandID,
                            std::string_view nativeReceiptID);
// The journal key of a staged terminal receipt.
std::string boundaryTerminalIdentity(std::string_view sessionID, std::string_view boundaryID,
                                     std::string_view commandID, std::string_view nativeReceiptID);

}  // namespace workerhttp
