// The turn-boundary bodies byte for byte, their round trips, and the identities.
#include "workerhttp/execution/boundary_wire.h"

#include <gtest/gtest.h>

#include "base/json/writer.h"
#include "base/system/hash.h"
#include "support/json_round_trip.h"

namespace workerhttp {
namespace {

template <class Record>
std::string bytes(const Record& record) {
  // Serialises a record through its own WriteJSON and returns the exact bytes, so the key order is
  // compared as well as the values.
  base::json::Writer writer;
  record.WriteJSON(writer);
  return writer.Take();
}

TEST(BoundaryWireTest, BodiesInTheirDeclaredOrder) {
  // `result_event_ids` is written as an empty array even though it is not set here.
  EXPECT_EQ(bytes(resultReceiptBody{.ReceiptID = "r",
                                    .Provider = "codex",
                                    .NativeSessionID = "n",
                                    .ContextRevision = "c",
                                    .ExpectedVersion = 4}),
            R"({"receipt_id":"r","provider":"codex","native_session_id":"n",)"
            R"("context_revision":"c","result_event_ids":[],"expected_version":4})");
  // `input_delivery_protocol`, 3, is written last even though this initialiser does not set it.
  EXPECT_EQ(bytes(successorBody{.ResultReceiptID = "r",
                                .SuccessorTurnEpoch = 3,
                                .SuccessorTokenID = "t",
                                .SealedInputSeq = 7,
                                .ExpectedVersion = 5}),
            R"({"result_receipt_id":"r","successor_turn_epoch":3,"successor_token_id":"t",)"
            R"("sealed_input_seq":7,"expected_version":5,"input_delivery_protocol":3})");
  inputReceiptBody receipt{.DeliveryID = "d",
                           .SuccessorTokenID = "t",
                           .Phase = "accepted",
                           .CommandID = "c",
                           .NativeReceiptID = "n",
                           .NativeRequestID = "q",
                           .ExpectedVersion = 6};
  EXPECT_EQ(bytes(receipt),
            R"({"delivery_id":"d","successor_token_id":"t","phase":"accepted","command_id":"c",)"
            R"("native_receipt_id":"n","native_request_id":"q","expected_version":6})");
  // Setting a stop reason adds `stop_reason` directly after `native_request_id`; it is absent from
  // the accepted body above.
  receipt.Phase = "terminal";
  receipt.StopReason = "end_turn";
  EXPECT_NE(bytes(receipt).find(R"("native_request_id":"q","stop_reason":"end_turn",)"),
            std::string::npos);
}

TEST(BoundaryWireTest, EveryRecordRoundTrips) {
  // The positional initialisers fill every field, including ones the byte test left at their
  // defaults, such as the protocol 4 in the successor body.
  testsupport::ExpectJSONRoundTrip(resultReceiptBody{"r", "p", "n", "c", {"e1"}, 4});
  testsupport::ExpectJSONRoundTrip(successorBody{"r", 3, "t", 7, 5, 4});
  testsupport::ExpectJSONRoundTrip(inputReceiptBody{"d", "t", "terminal", "c", "n", "q", "s", 6});
  workercore::Command input;
  input.ID = "c1";
  input.SessionID = "s1";
  testsupport::ExpectJSONRoundTrip(boundaryInputs{"b1", 7, {input}});
}

TEST(BoundaryWireTest, IdentitiesHashTheirPartsEachEndedByAZeroByte) {
  using namespace std::string_literals;
  // The `s` suffix builds std::string, so the embedded zero bytes stay in the hashed input rather
  // than ending the literal early.
  EXPECT_EQ(resultReceiptID("b1", "n", "c"), "go-worker-result-" + base::SHA256Hex("b1\0n\0c\0"s));
  EXPECT_EQ(successorTokenID("b1", "c"), "go-worker-successor-" + base::SHA256Hex("b1\0c\0"s));
  EXPECT_EQ(deliveryID("b1"), "go-worker-delivery-" + base::SHA256Hex("b1\0"s));
  EXPECT_EQ(nativeRequestID("b1", "c1", "n1"),
            "go-worker-native-request-" + base::SHA256Hex("b1\0c1\0n1\0"s));
  // The terminal identity takes the session first, then the boundary, the command and the native
  // id, each followed by a zero byte.
  EXPECT_EQ(boundaryTerminalIdentity("s1", "b1", "c1", "n1"),
            "go-worker-boundary-terminal-" + base::SHA256Hex("s1\0b1\0c1\0n1\0"s));
}

}  // namespace
}  // namespace workerhttp
