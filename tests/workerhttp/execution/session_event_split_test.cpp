/*
 * Checks that splitSessionEvent breaks an event's text into pieces that each fit within
 * kMaxSessionEventBody bytes alongside the full payload. It also checks that cuts fall only on
 * UTF-8 character boundaries and that every piece carries the same payload. The failure cases
 * check the exact error message for invalid UTF-8, a payload that alone exceeds the limit, text
 * with no room left, and a character wider than the room.
 */
#include "workerhttp/execution/session_event_split.h"

#include <gtest/gtest.h>

#include "base/json/writer.h"

namespace {

using workercore::SessionEvent;
using workerhttp::kMaxSessionEventBody;
using workerhttp::splitSessionEvent;

// A payload whose JSON is exactly `size` bytes: {"k":"xxx..."} (8 bytes of frame).
nlohmann::json payloadOfSize(std::size_t size) {
  // The 8 bytes of {"k":""} plus size - 8 x's give exactly size bytes, which the first test
  // asserts for 100; callers pass at least 8.
  return nlohmann::json{{"k", std::string(size - 8, 'x')}};
}

SessionEvent eventWith(std::string text, nlohmann::json payload) {
  SessionEvent event;
  event.Actor = "assistant";
  event.Type = "assistant_message";
  event.Text = std::move(text);
  event.Payload = std::move(payload);
  return event;
}

TEST(SplitSessionEventTest, TextThatFitsBesideThePayloadStaysOneEvent) {
  const std::size_t p = 100;
  base::json::Writer writer;
  writer.Value(payloadOfSize(p));
  ASSERT_EQ(writer.Bytes().size(), p);
  // The text budget is what the payload leaves: from the limit of 196608 in the failure messages,
  // 196608 - 100 = 196508 bytes of text fit in one event.
  const std::size_t budget = kMaxSessionEventBody - p;
  auto one = splitSessionEvent(eventWith(std::string(budget, 'a'), payloadOfSize(p)));
  ASSERT_TRUE(one) << one.error().message();
  EXPECT_EQ(one->size(), 1u);

  // One byte over the budget spills a single "a" into a second event, and both pieces repeat the
  // payload.
  auto two = splitSessionEvent(eventWith(std::string(budget + 1, 'a'), payloadOfSize(p)));
  ASSERT_TRUE(two) << two.error().message();
  ASSERT_EQ(two->size(), 2u);
  EXPECT_EQ((*two)[0].Text.size(), budget);
  EXPECT_EQ((*two)[1].Text, "a");
  EXPECT_EQ((*two)[0].Payload, payloadOfSize(p));
  EXPECT_EQ((*two)[1].Payload, payloadOfSize(p));
}

TEST(SplitSessionEventTest, PiecesEndOnCharacterBoundaries) {
  // With a payload of limit - 5 bytes, each piece has 5 bytes for text; two 3-byte characters
  // would need 6, so the three characters land in three pieces.
  const std::size_t budget = 5;
  // Three-byte characters: a piece of five bytes holds one whole character only.
  auto pieces = splitSessionEvent(eventWith("\xe2\x82\xac\xe2\x82\xac\xe2\x82\xac",
                                            payloadOfSize(kMaxSessionEventBody - budget)));
  ASSERT_TRUE(pieces) << pieces.error().message();
  ASSERT_EQ(pieces->size(), 3u);
  for (const SessionEvent& piece : *pieces) EXPECT_EQ(piece.Text, "\xe2\x82\xac");
}

TEST(SplitSessionEventTest, Failures) {
  struct Case {
    const char* name;
    SessionEvent event;
    const char* want;
  };
  // NoRoomForText has a payload that fills the whole limit, leaving 0 bytes for text;
  // CharacterWiderThanTheBudget leaves 2 bytes, fewer than the 3-byte character needs.
  const Case cases[] = {
      {"InvalidUTF8", eventWith("a\xff", nullptr), "Session event text is not valid UTF-8"},
      {"PayloadTooLarge", eventWith("", payloadOfSize(kMaxSessionEventBody + 1)),
       "Session event payload is 196609 bytes; maximum event body is 196608"},
      {"NoRoomForText", eventWith("a", payloadOfSize(kMaxSessionEventBody)),
       "Session event text cannot be split within the event body limit"},
      {"CharacterWiderThanTheBudget",
       eventWith("\xe2\x82\xac", payloadOfSize(kMaxSessionEventBody - 2)),
       "Session event text cannot be split at a UTF-8 boundary"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto pieces = splitSessionEvent(c.event);
    ASSERT_FALSE(pieces);
    EXPECT_EQ(pieces.error().message(), c.want);
  }
}

}  // namespace
