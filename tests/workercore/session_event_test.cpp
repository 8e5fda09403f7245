#include "workercore/session_event.h"

#include <chrono>
#include <string>

#include <gtest/gtest.h>

#include "base/json/reader.h"

namespace workercore {
namespace {

TEST(SessionEventEncodeTest, Golden) {
  SessionEvent full;
  full.DeliveryDelay = std::chrono::seconds(5);
  full.EventAt = "2026-01-02T03:04:05.5Z";
  full.Actor = "assistant";
  full.Type = "tool_call";
  full.Text = "run <ls>";
  full.ToolName = "shell";
  full.Status = "completed";
  // Payload is an nlohmann object, which keeps its keys sorted, so "a" is written before "z"
  // whatever the insertion order.
  full.Payload = {{"z", 1}, {"a", {{"nested", true}}}};
  SessionEvent minimal;
  minimal.Actor = "user";
  minimal.Type = "user_message";
  // A copy of minimal whose only difference is an empty object payload, which must encode exactly
  // like no payload.
  SessionEvent emptyPayload = minimal;
  emptyPayload.Payload = nlohmann::json::object();
  struct Case {
    const char* name;
    SessionEvent event;
    const char* want;
  };
  const Case cases[] = {
      {"Full", full,
       R"({"event_ts":"2026-01-02T03:04:05.5Z","actor":"assistant","event_type":"tool_call",)"
       R"("text":"run \u003cls\u003e","tool_name":"shell","status":"completed",)"
       R"("payload":{"a":{"nested":true},"z":1}})"},
      {"EmptyMembersLeftOut", minimal, R"({"actor":"user","event_type":"user_message"})"},
      {"EmptyPayloadLeftOut", emptyPayload, R"({"actor":"user","event_type":"user_message"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.event.ToJSON(), c.want);
  }
}

TEST(SessionEventDecodeTest, RoundTripsAllButTheDeliveryDelay) {
  SessionEvent event;
  event.DeliveryDelay = std::chrono::seconds(3);
  event.EventAt = "2026-01-02T03:04:05Z";
  event.Actor = "assistant";
  event.Type = "assistant_message";
  event.Text = "done";
  event.Payload = {{"k", "v"}};
  base::Result<SessionEvent> decoded = SessionEvent::FromJSON(*base::json::Parse(event.ToJSON()));
  ASSERT_TRUE(decoded.has_value()) << decoded.error().message();
  // DeliveryDelay has no JSON member, so it is reset to its default before the decoded event is
  // compared with the original.
  event.DeliveryDelay = {};
  EXPECT_EQ(*decoded, event);
}

TEST(SessionEventDecodeTest, RefusesANonObjectPayload) {
  EXPECT_FALSE(SessionEvent::FromJSON(*base::json::Parse(R"({"payload":[1]})")).has_value());
  EXPECT_FALSE(SessionEvent::FromJSON(*base::json::Parse(R"({"actor":1})")).has_value());
}

}  // namespace
}  // namespace workercore
