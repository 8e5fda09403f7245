// A queued event's bytes: made once, canonical whichever way the event came, and what
// every save writes beside the members that sealing and renumbering change.
#include "workerhttp/journal/encoded_session_event.h"

#include <gtest/gtest.h>

#include <string>

#include <nlohmann/json.hpp>

#include "base/json/reader.h"
#include "base/json/writer.h"
#include "workerhttp/journal/journal_decode.h"
#include "workerhttp/journal/journal_records.h"
#include "workerhttp/journal/journal_sample.h"
#include "workerhttp/journal/journal_state.h"

namespace workerhttp {
namespace {

using testing_support::SampleEvent;

workercore::SessionEvent toolCall() {
  workercore::SessionEvent event;
  event.DeliveryDelay = std::chrono::seconds(5);
  event.EventAt = "2026-01-02T03:04:05.5Z";
  event.Actor = "assistant";
  event.Type = "tool_call";
  event.Text = "run <ls> & \u2028done";
  event.Payload = nlohmann::json{{"z", 1}, {"a", {{"nested", true}}}};
  return event;
}

TEST(EncodedSessionEventTest, BytesAreTheEventsOwnEncodingWithoutItsDelay) {
  const workercore::SessionEvent event = toolCall();
  const encodedSessionEvent encoded(event);
  EXPECT_EQ(encoded.Bytes(), event.ToJSON());
  base::Result<workercore::SessionEvent> decoded = encoded.Decode();
  ASSERT_TRUE(decoded) << decoded.error().message();
  workercore::SessionEvent undelayed = event;
  undelayed.DeliveryDelay = std::chrono::nanoseconds::zero();
  EXPECT_EQ(*decoded, undelayed);
}

TEST(EncodedSessionEventTest, DefaultIsTheEmptyEvent) {
  EXPECT_EQ(encodedSessionEvent().Bytes(), workercore::SessionEvent{}.ToJSON());
  EXPECT_EQ(encodedSessionEvent(), encodedSessionEvent(workercore::SessionEvent{}));
}

// A file's event in another spelling (members reordered, spaces, escapes, an unknown
// member) is kept as our own encoding: the next save writes the same bytes as for the
// event queued here.
TEST(EncodedSessionEventTest, ReadKeepsTheCanonicalBytes) {
  base::Result<nlohmann::json> spelled = base::json::Parse(
      R"({ "payload": {"z": 1, "a": {"nested": true}}, "unknown": [1],
           "event_type": "tool_call", "actor": "assistant",
           "text": "run \u003cls> & \u2028done", "event_ts": "2026-01-02T03:04:05.5Z" })");
  ASSERT_TRUE(spelled);
  base::Result<encodedSessionEvent> read = encodedSessionEvent::FromJSON(*spelled);
  ASSERT_TRUE(read) << read.error().message();
  EXPECT_EQ(read->Bytes(), toolCall().ToJSON());
}

TEST(EncodedSessionEventTest, ReadRefusesWhatTheEventsReaderRefuses) {
  base::Result<nlohmann::json> wrong =
      base::json::Parse(R"({"actor":"assistant","event_type":"x","payload":[1]})");
  ASSERT_TRUE(wrong);
  EXPECT_FALSE(encodedSessionEvent::FromJSON(*wrong));
}

// Sealing and renumbering change the members beside the event; the bytes a save writes
// follow them, equal to those of an event made with the new members from the start.
TEST(EncodedSessionEventTest, ChangedMembersAreWrittenAfresh) {
  JournalState saved;
  saved.pendingSessionEvents = {SampleEvent(1, "s1", 1)};
  saved.eventSequence = 1;
  base::Result<JournalState> loaded = DecodeJournal(EncodeJournal(saved));
  ASSERT_TRUE(loaded) << loaded.error().message();
  journalSessionEvent& queued = loaded->pendingSessionEvents.Change(0);
  queued.SendAfter = 0;
  queued.BatchID = "worker-sealed";
  queued.LogEpoch = 7;
  queued.SessionSeq = 40;

  JournalState fresh;
  journalSessionEvent made = SampleEvent(1, "s1", 0);
  made.BatchID = "worker-sealed";
  made.LogEpoch = 7;
  made.SessionSeq = 40;
  fresh.pendingSessionEvents = {made};
  fresh.eventSequence = 1;
  EXPECT_EQ(EncodeJournal(*loaded), EncodeJournal(fresh));
}

}  // namespace
}  // namespace workerhttp
