/*
 * Checks the execution request and acknowledgement records on the wire: their JSON bytes in fixed
 * key order, their encode and decode round trips, and the rejection of a revision that is not a
 * whole number. `encode` writes a record through its WriteJSON, and `expectRoundTrip` parses those
 * bytes back through the record's FromJSON and compares the result for equality.
 */
#include "workerhttp/execution/execution_wire.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/json/reader.h"
#include "base/json/writer.h"

namespace {

using namespace workerhttp;

template <class Record>
std::string encode(const Record& record) {
  base::json::Writer writer;
  record.WriteJSON(writer);
  return writer.Take();
}

template <class Record>
void expectRoundTrip(const Record& record) {
  // Passes only if decoding what was written gives back an equal record, so every field must be
  // both written and read.
  auto decoded = Record::FromJSON(*base::json::Parse(encode(record)));
  ASSERT_TRUE(decoded) << decoded.error().message();
  EXPECT_EQ(*decoded, record);
}

TEST(ExecutionWireTest, BodiesInTheirFixedOrder) {
  // `receipt_state` is written as "received" although it is not set, and it sits between
  // `route_generation` and `worker_state_seq`.
  EXPECT_EQ(encode(commandReceiptBody{.WorkerID = "w",
                                      .SessionID = "s",
                                      .RuntimeID = "r",
                                      .RouteGeneration = 2,
                                      .WorkerStateSeq = 3,
                                      .WorkerObservedAt = "2026-01-02T03:04:05.5Z"}),
            R"({"worker_id":"w","session_id":"s","runtime_id":"r","route_generation":2,)"
            R"("receipt_state":"received","worker_state_seq":3,)"
            R"("worker_observed_at":"2026-01-02T03:04:05.5Z"})");
  EXPECT_EQ(encode(transitionBody{"w", "s", "c", "r", 1, "k", 4}),
            R"({"worker_id":"w","session_id":"s","command_id":"c","runtime_id":"r",)"
            R"("route_generation":1,"claim_id":"k","expected_revision":4})");
  EXPECT_EQ(encode(cohortClaimBody{"w", "r", 1, {{"c1", "e1", "k1", 2}}}),
            R"({"worker_id":"w","runtime_id":"r","route_generation":1,"members":)"
            R"([{"command_id":"c1","execution_id":"e1","claim_id":"k1","expected_revision":2}]})");
}

TEST(ExecutionWireTest, EveryRecordRoundTrips) {
  expectRoundTrip(commandReceiptBody{"w", "s", "r", 2, "received", 3, "t"});
  expectRoundTrip(transitionBody{"w", "s", "c", "r", 1, "k", 4});
  expectRoundTrip(cohortClaimBody{"w", "r", 1, {{"c1", "e1", "k1", 2}, {"c2", "e2", "k2", 3}}});
  expectRoundTrip(transitionAcknowledgement{"e1", 5, "running"});
  // The cohort acknowledgement nests full member records, so the round trip also covers each
  // member's fields.
  expectRoundTrip(cohortAcknowledgement{"s", "b", {{"e1", "s", "c1", "w", "r", 1, "k1", 2}}});
}

TEST(ExecutionWireTest, AcknowledgementRefusesAFractionalRevision) {
  // A revision of 2.5 must fail the decode rather than be truncated to 2, and the error must name
  // the field.
  auto ack =
      transitionAcknowledgement::FromJSON(*base::json::Parse(R"({"id":"e1","revision":2.5})"));
  ASSERT_FALSE(ack);
  EXPECT_NE(ack.error().message().find("revision"), std::string::npos) << ack.error().message();
}

}  // namespace
