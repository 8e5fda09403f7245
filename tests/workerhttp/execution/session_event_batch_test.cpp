/*
 * Drives the session-event batcher over a queue of journal events. `queued` builds one event;
 * `nextSessionEventBatch` picks the next batch to send and `sealFullBatchesAhead` seals due events
 * behind a sealed head. The tests fix batches at 128 events or a byte budget, show that a
 * SendAfter of 0 marks an event as sealed and that sealing keeps a batch stable when it is taken
 * again, and check that the wire body matches, byte for byte, what the decoded members would give.
 */
#include "workerhttp/execution/session_event_batch.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/json/writer.h"

namespace {

using workerhttp::journalSessionEvent;
using pendingEvents = workerhttp::journalQueue<journalSessionEvent>;
using workerhttp::nextSessionEventBatch;

// The time passed as now: events whose SendAfter is this value are due, and events with kLater are
// not yet due.
constexpr std::int64_t kBatchNowMS = 1'000'000;
constexpr std::int64_t kLater = 9'000'000;

// The event's journal Sequence and its SessionSeq are both `seq`, and its BatchID is derived from
// the event itself; a `sendAfter` of 0 makes it already sealed.
journalSessionEvent queued(std::string session, std::int64_t seq, std::int64_t sendAfter,
                           std::string text = "hi") {
  journalSessionEvent event;
  event.SendAfter = sendAfter;
  event.Sequence = static_cast<std::uint64_t>(seq);
  event.SessionID = std::move(session);
  event.LogEpoch = 1;
  event.SessionSeq = seq;
  workercore::SessionEvent body;
  body.EventAt = "2026-01-01T00:00:00Z";
  body.Actor = "assistant";
  body.Type = "assistant_message";
  body.Text = std::move(text);
  event.Event = workerhttp::encodedSessionEvent(body);
  event.BatchID = workerhttp::sessionEventBatchID(event);
  return event;
}

TEST(SessionEventBatchTest, ForcedFlushOf200EventsGoesAs128Then72) {
  pendingEvents pending;
  for (int seq = 1; seq <= 200; ++seq) pending.Append(queued("s1", seq, kLater));
  // With "*", events that are not yet due still go out, but no batch exceeds 128 events.
  auto first = nextSessionEventBatch(pending, "*", kBatchNowMS).Events;
  ASSERT_EQ(first.size(), 128u);
  for (const auto& event : first) EXPECT_EQ(event.BatchID, first.front().BatchID);
  // Removing the first batch's members stands in for its acknowledgement, so the next call starts
  // at event 129.
  pending.EraseIf([&](const journalSessionEvent& e) { return e.BatchID == first[0].BatchID; });
  auto second = nextSessionEventBatch(pending, "*", kBatchNowMS).Events;
  EXPECT_EQ(second.size(), 72u);
  EXPECT_EQ(second.front().SessionSeq, 129);
}

TEST(SessionEventBatchTest, HeldEventsWaitUntilTheSessionHas128) {
  pendingEvents pending;
  for (int seq = 1; seq <= 127; ++seq) pending.Append(queued("s1", seq, kLater));
  // Without a forced flush, 127 held events stay back; the 128th completes a full batch, which
  // goes out.
  EXPECT_TRUE(nextSessionEventBatch(pending, "", kBatchNowMS).Events.empty());
  pending.Append(queued("s1", 128, kLater));
  EXPECT_EQ(nextSessionEventBatch(pending, "", kBatchNowMS).Events.size(), 128u);
}

TEST(SessionEventBatchTest, AccountedSizeLimitsAnOpenBatch) {
  pendingEvents pending;
  // Each canonical event is 130000 bytes: eight fit 1 MiB with 512 each, nine do not.
  const std::size_t frame =
      queued("s1", 1, kBatchNowMS, "").Event.Bytes().size() + 10;  // ,"text":""
  for (int seq = 1; seq <= 9; ++seq)
    pending.Append(queued("s1", seq, kBatchNowMS, std::string(130000 - frame, 'x')));
  ASSERT_EQ(pending[0].Event.Bytes().size(), 130000u);
  // Each event is counted as 130000 plus 512 bytes: eight give 1044096, within 1048576, while nine
  // give 1174608, so the batch stops at eight.
  EXPECT_EQ(nextSessionEventBatch(pending, "", kBatchNowMS).Events.size(), 8u);
}

TEST(SessionEventBatchTest, OpenBatchStopsAtASealedEventAndSealedHeadTakesOnlyItsOwn) {
  pendingEvents pending = {queued("s1", 1, kBatchNowMS), queued("s1", 2, 0),
                           queued("s1", 3, kBatchNowMS)};
  // Event 2 is already sealed, so the open batch ends after event 1 and seals it.
  auto open = nextSessionEventBatch(pending, "", kBatchNowMS);
  ASSERT_EQ(open.Events.size(), 1u);
  EXPECT_TRUE(open.SealedNow);
  EXPECT_EQ(pending[0].SendAfter, 0);  // Sealed in place.
  // Taken again, the sealed batch is the same and changes nothing.
  auto again = nextSessionEventBatch(pending, "", kBatchNowMS);
  EXPECT_EQ(again.Events, open.Events);
  EXPECT_FALSE(again.SealedNow);
  pending.Erase(pending.front().Sequence);
  // With event 1 gone, the sealed event 2 goes alone, without the due event 3 behind it.
  auto sealed = nextSessionEventBatch(pending, "", kBatchNowMS);
  ASSERT_EQ(sealed.Events.size(), 1u);
  EXPECT_FALSE(sealed.SealedNow);
  EXPECT_EQ(sealed.Events[0].SessionSeq, 2);
}

// Behind a sealed head, the due run is sealed in full batches only; it ends where an
// event is not due yet or a staged commit holds the rest back.
TEST(SessionEventBatchTest, FullBatchesAheadAreSealedAndAShortLastOneStaysOpen) {
  struct aheadCase {
    const char* name;
    // `due` events follow the sealed head at index 0, so pending index i holds SessionSeq i+1.
    std::int64_t due;        // Events after the sealed head, numbered from 2.
    std::int64_t notDueSeq;  // The one event not due yet; 0 for none.
    std::uint64_t holdThrough;
    std::int64_t sealed;
  };
  // 261 due events seal two batches and leave 5 open. A not-due event at seq 101 cuts the run to
  // 99 events, so nothing is sealed. The hold through 130 stops the run before a second batch can
  // fill.
  const aheadCase cases[] = {
      {"two full and a short one", 2 * 128 + 5, 0, 0, 256},
      {"exactly full", 128, 0, 0, 128},
      {"stops where an event is not due", 300, 101, 0, 0},
      {"stops at a staged commit's hold", 300, 0, 130, 128},
  };
  for (const aheadCase& c : cases) {
    SCOPED_TRACE(c.name);
    pendingEvents pending = {queued("s1", 1, 0)};
    for (std::int64_t seq = 2; seq <= c.due + 1; ++seq)
      pending.Append(queued("s1", seq, seq == c.notDueSeq ? kLater : kBatchNowMS));
    workerhttp::sessionEventHolds holds;
    if (c.holdThrough != 0) holds["s1"] = c.holdThrough;
    workerhttp::sealFullBatchesAhead(pending, "s1", kBatchNowMS, holds);
    for (std::size_t i = 1; i < pending.size(); ++i) {
      const bool sealed = static_cast<std::int64_t>(i) <= c.sealed;
      EXPECT_EQ(pending[i].SendAfter == 0, sealed) << "seq " << pending[i].SessionSeq;
      // Each sealed batch shares the identity of its first member.
      const std::string& first = pending[(i - 1) / 128 * 128 + 1].BatchID;
      EXPECT_TRUE(!sealed || pending[i].BatchID == first) << "seq " << pending[i].SessionSeq;
    }
    // When more than 128 events are sealed, the second batch needs an identity of its own.
    EXPECT_TRUE(c.sealed <= 128 || pending[1].BatchID != pending[129].BatchID);
  }
}

TEST(SessionEventBatchTest, CoalescedIdentityHashesTheMembersOwn) {
  pendingEvents pending = {queued("s1", 1, kBatchNowMS), queued("s1", 2, kBatchNowMS)};
  // A batch of several open events takes an identity computed from its members' own batch ids, in
  // order.
  const std::string expected =
      workerhttp::coalescedBatchID({pending[0].BatchID, pending[1].BatchID});
  auto batch = nextSessionEventBatch(pending, "", kBatchNowMS).Events;
  ASSERT_EQ(batch.size(), 2u);
  EXPECT_EQ(batch[0].BatchID, expected);
  EXPECT_EQ(expected.substr(0, 7), "worker-");
  // The test fixes only the identity's prefix and its total length of 39 characters.
  EXPECT_EQ(expected.size(), 39u);
}

TEST(SessionEventBatchTest, WireBodyInKeyOrder) {
  journalSessionEvent event = queued("s1", 4, 0);
  base::Result<workercore::SessionEvent> withTool = event.Event.Decode();
  ASSERT_TRUE(withTool);
  withTool->ToolName = "bash";
  // The payload is given as b then a, so the expected body shows that its keys are written in
  // sorted order.
  withTool->Payload = {{"b", 1}, {"a", 2}};
  event.Event = workerhttp::encodedSessionEvent(*withTool);
  base::json::Writer writer;
  ASSERT_FALSE(workerhttp::WriteSessionEventBatch(writer, {event}));
  // Every key, in the envelope, in each event and in the payload, appears in sorted order;
  // `stream_seq` repeats `session_seq`, and the stream is "main".
  EXPECT_EQ(
      writer.Bytes(),
      R"({"batch_id":")" + event.BatchID + R"(","events":[{"actor":"assistant","batch_id":")" +
          event.BatchID +
          R"(","event_ts":"2026-01-01T00:00:00Z","event_type":"assistant_message",)"
          R"("payload":{"a":2,"b":1},"schema_version":1,"session_seq":4,"stream_id":"main",)"
          R"("stream_kind":"main","stream_seq":4,"text":"hi","tool_name":"bash"}],)"
          R"("first_seq":4,"last_seq":4,"log_epoch":1,"schema_version":1,"session_id":"s1"})");
}

// The wire event as the backend reads it, built from the event's decoded members.
nlohmann::json decodedWire(const journalSessionEvent& queued) {
  // `value()` assumes the canonical bytes decode; optional members are added only when they are
  // non-empty, matching how the batch writer leaves them out.
  const workercore::SessionEvent event = queued.Event.Decode().value();
  nlohmann::json wire = {
      {"actor", event.Actor},     {"batch_id", queued.BatchID}, {"event_ts", event.EventAt},
      {"event_type", event.Type}, {"schema_version", 1},        {"session_seq", queued.SessionSeq},
      {"stream_id", "main"},      {"stream_kind", "main"},      {"stream_seq", queued.SessionSeq},
  };
  // A null or empty payload leaves the key out entirely, as in the "bare" case.
  if (event.Payload.is_object() && !event.Payload.empty()) wire["payload"] = event.Payload;
  if (!event.Status.empty()) wire["status"] = event.Status;
  if (!event.Text.empty()) wire["text"] = event.Text;
  if (!event.ToolName.empty()) wire["tool_name"] = event.ToolName;
  return wire;
}

// The body copies each event's members from its canonical bytes: it must be, to the
// byte, what writing the decoded members gives, whatever the members hold.
TEST(SessionEventBatchTest, WireBodyIsTheDecodedMembersToTheByte) {
  struct wireCase {
    const char* name;
    std::string eventAt, actor, type, text, toolName, status;
    nlohmann::json payload;
  };
  // The cases cover empty members, characters that need escaping, a line separator, a control
  // byte, a four-byte character, the largest uint64, a float, null and nested values.
  const std::vector<wireCase> cases = {
      {"bare", "", "user", "user_message", "", "", "", nullptr},
      {"escapes in every text", "2026-01-01T00:00:00.123456789Z", "assistant", "assistant_message",
       "<b>&\"quoted\"\\ \u2028 tab\t \x01 \xf0\x9f\x98\x80", "a<b>", "r&d", nullptr},
      {"payload of every kind",
       "2026-01-01T00:00:00Z",
       "assistant",
       "tool_call",
       "",
       "bash",
       "running",
       {{"z", nullptr},
        {"float", 1.5},
        {"big", 18446744073709551615ULL},
        {"negative", -7},
        {"nested", {{"list", {1, "two", {{"three", true}}}}, {"empty", nlohmann::json::object()}}},
        {"html", "<&>"}}},
  };
  std::vector<journalSessionEvent> batch;
  for (const wireCase& c : cases) {
    // Session sequences run 10, 11 and 12, which gives the batch's first_seq of 10 and last_seq of
    // 12.
    journalSessionEvent event = queued("s1", 10 + static_cast<std::int64_t>(batch.size()), 0);
    workercore::SessionEvent body;
    body.EventAt = c.eventAt;
    body.Actor = c.actor;
    body.Type = c.type;
    body.Text = c.text;
    body.ToolName = c.toolName;
    body.Status = c.status;
    body.Payload = c.payload;
    event.Event = workerhttp::encodedSessionEvent(body);
    batch.push_back(event);
    base::json::Writer one;
    ASSERT_FALSE(workerhttp::WriteSessionEventBatch(one, {event})) << c.name;
    const nlohmann::json wire = nlohmann::json::parse(one.Bytes())["events"][0];
    // Both sides pass through `base::json::Encode`, so any difference in escaping or number
    // formatting shows up as a byte mismatch.
    EXPECT_EQ(base::json::Encode(wire), base::json::Encode(decodedWire(event))) << c.name;
  }
  base::json::Writer writer;
  ASSERT_FALSE(workerhttp::WriteSessionEventBatch(writer, batch));
  // The envelope takes the first member's batch id, while each event in `events` keeps its own.
  nlohmann::json expected = {{"batch_id", batch.front().BatchID},
                             {"first_seq", 10},
                             {"last_seq", 12},
                             {"log_epoch", 1},
                             {"schema_version", 1},
                             {"session_id", "s1"}};
  for (const journalSessionEvent& event : batch) expected["events"].push_back(decodedWire(event));
  EXPECT_EQ(writer.Bytes(), base::json::Encode(expected));
}

}  // namespace
