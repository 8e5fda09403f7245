/*
 * Gives each turn-boundary wire body one declared JSON form, and gives each kind of boundary
 * request identity its own stableID prefix. Each form pairs wire keys with struct members. A
 * struct's WriteJSON and FromJSON both go through the same form, so the keys a body is written
 * with are the keys it is read back by. The identity helpers take no state; each passes its prefix
 * and its parts, in a fixed order, to stableID.
 */
#include "workerhttp/execution/boundary_wire.h"

#include "base/json/record.h"
#include "workerhttp/execution/stable_id.h"

namespace workerhttp {
namespace {

namespace json = base::json;

// Each Field pairs a wire key with a member, and Write and Decode both use that pairing, so
// changing a key here changes both directions at once.
constexpr auto kResultReceiptBodyJSON =
    json::Object<resultReceiptBody>()
        .Field("receipt_id", &resultReceiptBody::ReceiptID)
        .Field("provider", &resultReceiptBody::Provider)
        .Field("native_session_id", &resultReceiptBody::NativeSessionID)
        .Field("context_revision", &resultReceiptBody::ContextRevision)
        .Field("result_event_ids", &resultReceiptBody::ResultEventIDs)
        .Field("expected_version", &resultReceiptBody::ExpectedVersion);

constexpr auto kSuccessorBodyJSON =
    json::Object<successorBody>()
        .Field("result_receipt_id", &successorBody::ResultReceiptID)
        .Field("successor_turn_epoch", &successorBody::SuccessorTurnEpoch)
        .Field("successor_token_id", &successorBody::SuccessorTokenID)
        .Field("sealed_input_seq", &successorBody::SealedInputSeq)
        .Field("expected_version", &successorBody::ExpectedVersion)
        .Field("input_delivery_protocol", &successorBody::InputDeliveryProtocol);

// stop_reason is the only OmitEmpty entry in any form here: an "accepted" receipt, which has an
// empty StopReason, is written without the key.
constexpr auto kInputReceiptBodyJSON =
    json::Object<inputReceiptBody>()
        .Field("delivery_id", &inputReceiptBody::DeliveryID)
        .Field("successor_token_id", &inputReceiptBody::SuccessorTokenID)
        .Field("phase", &inputReceiptBody::Phase)
        .Field("command_id", &inputReceiptBody::CommandID)
        .Field("native_receipt_id", &inputReceiptBody::NativeReceiptID)
        .Field("native_request_id", &inputReceiptBody::NativeRequestID)
        .OmitEmpty("stop_reason", &inputReceiptBody::StopReason)
        .Field("expected_version", &inputReceiptBody::ExpectedVersion);

// The form of the inputs reply, whose "inputs" list is read into and written from
// workercore::Command values.
constexpr auto kBoundaryInputsJSON = json::Object<boundaryInputs>()
                                         .Field("boundary_id", &boundaryInputs::BoundaryID)
                                         .Field("sealed_input_seq", &boundaryInputs::SealedInputSeq)
                                         .Field("inputs", &boundaryInputs::Inputs);

}  // namespace

// Every WriteJSON and FromJSON below only hands off to its form, and FromJSON returns Decode's
// Result unchanged, failure included.
void resultReceiptBody::WriteJSON(json::Writer& writer) const {
  kResultReceiptBodyJSON.Write(writer, *this);
}
base::Result<resultReceiptBody> resultReceiptBody::FromJSON(const nlohmann::json& value) {
  return kResultReceiptBodyJSON.Decode(value);
}

void successorBody::WriteJSON(json::Writer& writer) const {
  kSuccessorBodyJSON.Write(writer, *this);
}
base::Result<successorBody> successorBody::FromJSON(const nlohmann::json& value) {
  return kSuccessorBodyJSON.Decode(value);
}

void inputReceiptBody::WriteJSON(json::Writer& writer) const {
  kInputReceiptBodyJSON.Write(writer, *this);
}
base::Result<inputReceiptBody> inputReceiptBody::FromJSON(const nlohmann::json& value) {
  return kInputReceiptBodyJSON.Decode(value);
}

void boundaryInputs::WriteJSON(json::Writer& writer) const {
  kBoundaryInputsJSON.Write(writer, *this);
}
base::Result<boundaryInputs> boundaryInputs::FromJSON(const nlohmann::json& value) {
  return kBoundaryInputsJSON.Decode(value);
}

// The parts are boundary, native session and context revision. A new native session or a new
// revision under the same boundary therefore passes stableID a different set of parts.
std::string resultReceiptID(std::string_view boundaryID, std::string_view nativeSessionID,
                            std::string_view contextRevision) {
  return stableID("go-worker-result-", {boundaryID, nativeSessionID, contextRevision});
}

std::string successorTokenID(std::string_view boundaryID, std::string_view contextRevision) {
  return stableID("go-worker-successor-", {boundaryID, contextRevision});
}

// The boundary is the only part, so every delivery of one boundary passes stableID the same input.
std::string deliveryID(std::string_view boundaryID) {
  return stableID("go-worker-delivery-", {boundaryID});
}

std::string nativeRequestID(std::string_view boundaryID, std::string_view commandID,
                            std::string_view nativeReceiptID) {
  return stableID("go-worker-native-request-", {boundaryID, commandID, nativeReceiptID});
}

// Uses nativeRequestID's three parts with the session id put in front, under a prefix of its own.
std::string boundaryTerminalIdentity(std::string_view sessionID, std::string_view boundaryID,
                                     std::string_view commandID, std::string_view nativeReceiptID) {
  return stableID("go-worker-boundary-terminal-",
                  {sessionID, boundaryID, commandID, nativeReceiptID});
}

}  // namespace workerhttp
