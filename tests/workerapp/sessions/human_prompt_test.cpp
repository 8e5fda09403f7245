// How long an intermediate event of an unviewed session may be held back.
#include "workerapp/sessions/human_prompt.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "support/fake_backend_capabilities.h"

namespace workerapp {
namespace {

using std::chrono::seconds;

// Each row sets the backend's delay for "s1" and checks the result: a failed tool_result, a
// tool_result with a non-null "error", and an assistant_message go at once. Any other event keeps
// the backend's delay, clamped to 0–5 seconds (7 gives 5, -1 gives 0).
TEST(DeliveryDelayTest, Table) {
  struct Case {
    const char* name;
    std::string type;
    std::string status;
    nlohmann::json payload;
    seconds backendDelay;
    seconds want;
  };
  const Case cases[] = {
      {"FailedToolResultGoesAtOnce", "tool_result", "failed", nullptr, seconds(3), seconds(0)},
      {"ToolResultWithAnErrorGoesAtOnce",
       "tool_result",
       "",
       {{"error", "boom"}},
       seconds(3),
       seconds(0)},
      {"NullErrorDoesNotCount", "tool_result", "", {{"error", nullptr}}, seconds(3), seconds(3)},
      {"ToolCallIsCappedAtFiveSeconds", "tool_call", "", nullptr, seconds(7), seconds(5)},
      {"ShorterDelayIsKept", "tool_call", "", nullptr, seconds(2), seconds(2)},
      {"NegativeDelayIsZero", "user_message", "", nullptr, seconds(-1), seconds(0)},
      {"AssistantMessageGoesAtOnce", "assistant_message", "", nullptr, seconds(3), seconds(0)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::WithDeliveryDelay backend;
    backend.SetDeliveryDelay("s1", c.backendDelay);
    workercore::SessionEvent event;
    event.Type = c.type;
    event.Status = c.status;
    event.Payload = c.payload;
    EXPECT_EQ(sessionEventDeliveryDelay(backend, "s1", event), c.want);
  }
  // A plain FakeBackend, without the delivery-delay capability, yields zero even for a tool_call.
  testsupport::FakeBackend without;
  workercore::SessionEvent toolCall;
  toolCall.Type = "tool_call";
  EXPECT_EQ(sessionEventDeliveryDelay(without, "s1", toolCall), seconds(0));
}

}  // namespace
}  // namespace workerapp
