/*
 * Tests classifyProviderEvent, which reads one log line, written either as JSON or as key=value
 * text. It returns an event for a primary stream start by the build agent with small false, and
 * for a provider error named AI_APICallError; any other line gives nothing. The event carries the
 * line's timestamp in milliseconds and a correlation key hashed from the stream's fields. The
 * error message is replaced by a fixed safe phrase chosen from the detail text.
 */
#include "velmorrow/opencode/acp/provider.h"

#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/system/hash.h"

namespace velmorrow::opencode::acp {
namespace {

using internal::acpclient::ProviderEvent;

// 2026-01-02T03:04:05.123Z
constexpr std::int64_t kEmittedAtMS = 1767323045123;
// Lines carry this text form and events the millisecond value above; the two must name the same
// instant.
constexpr char kTimestamp[] = "2026-01-02T03:04:05.123Z";

// SHA-256 hex of a JSON array of the run, session, provider and model values, exactly as jsonLine
// and textLine write them.
std::string key() { return base::SHA256Hex(R"(["run-1","ses_1","anthropic","claude"])"); }

// A stream start has no message, so SafeMessage stays empty.
ProviderEvent started() {
  return {.Kind = "primary_stream_started",
          .EmittedAtMS = kEmittedAtMS,
          .CorrelationKey = key(),
          .SafeMessage = ""};
}

// The error name is prefixed to the safe phrase, as classifyProviderEvent is expected to produce.
ProviderEvent failed(std::string safe) {
  return {.Kind = "provider_error",
          .EmittedAtMS = kEmittedAtMS,
          .CorrelationKey = key(),
          .SafeMessage = "AI_APICallError: " + safe};
}

// A JSON log line with the stream's fields and `extra` members.
std::string jsonLine(const std::string& extra) {
  // The fixed part ends in a comma, so extra must be one or more members and end without a comma.
  return std::string(R"({"timestamp":")") + kTimestamp +
         R"(","run":"run-1","session.id":"ses_1","providerID":"anthropic","modelID":"claude",)" +
         extra + "}";
}

// A text log line: `head` first, then the stream's fields, then `tail`.
std::string textLine(const std::string& head, const std::string& tail) {
  // The tail holds the remaining key=value fields, which may include an error value that runs on
  // to " stream error".
  return head + " timestamp=" + kTimestamp +
         " run=run-1 session.id=ses_1 providerID=anthropic modelID=claude " + tail;
}

// Padded upper-case text in message and level still counts as a stream start, as the
// JSONStreamStart case shows.
const std::string kStreamJSON =
    R"("level":"INFO","message":" STREAM ","agent":"build","mode":"primary","small":false)";
// Ends at "error": so each case appends the error value, as text or as an object.
const std::string kErrorJSON = R"("level":"error","message":"stream error","agent":"build",)"
                               R"("small":false,"error":)";

struct ClassifyCase {
  const char* name;
  std::string line;
  std::optional<ProviderEvent> want;
};

class ClassifyProviderEventTest : public testing::TestWithParam<ClassifyCase> {};

TEST_P(ClassifyProviderEventTest, ReadsTheLine) {
  const ClassifyCase& c = GetParam();
  EXPECT_EQ(classifyProviderEvent(c.line), c.want);
}

// The agent name is matched exactly. small must be the boolean false, and mode must be absent or
// primary. Text lines need a level field. A text error value is read to its balanced closing
// brace, and fields after it are not seen. Only the outer error name decides, and only the first
// line of the detail is used. A timestamp without a zone, or a blank key part, gives no event.
const ClassifyCase kClassifyCases[] = {
    {"JSONStreamStart", jsonLine(kStreamJSON), started()},
    {"JSONStreamStartWithoutMode",
     jsonLine(R"("level":"info","message":"stream","agent":"build","small":false)"), started()},
    {"AgentNameIsExact",
     jsonLine(R"("level":"info","message":"stream","agent":"Build","small":false)"), std::nullopt},
    {"SmallAsTextIsNoRecord",
     jsonLine(R"("level":"info","message":"stream","agent":"build","small":"false")"),
     std::nullopt},
    {"SmallModel", jsonLine(R"("level":"info","message":"stream","agent":"build","small":true)"),
     std::nullopt},
    {"SubagentMode",
     jsonLine(R"("level":"info","message":"stream","agent":"build","mode":"subagent",)"
              R"("small":false)"),
     std::nullopt},
    {"TextStreamStart",
     textLine("INFO", "level=info message=stream agent=build small=false mode=primary"), started()},
    {"TextQuotedValues",
     textLine("INFO", R"(level="info" message=" stream " agent=build small=FALSE)"), started()},
    {"TextWithoutLevelField", textLine("INFO", "message=stream agent=build small=false"),
     std::nullopt},
    {"TextErrorLine",
     textLine("ERROR", R"(agent=build small=false error={"name":"AI_APICallError",)"
                       R"("data":{"message":"Rate limit exceeded, retry {later}"}} stream error)"),
     failed("Provider rate limit reached")},
    {"TextFieldAfterTheErrorIsNotSeen",
     textLine("ERROR", R"(small=false error={"name":"AI_APICallError"} agent=build stream error)"),
     std::nullopt},
    {"TextErrorAsText",
     textLine("ERROR",
              "agent=build small=false error=AI_APICallError: quota exceeded stream error"),
     failed("Provider usage quota reached")},
    {"TextErrorUnbalanced",
     textLine("ERROR", R"(agent=build small=false error={"name": AI_APICallError stream error)"),
     std::nullopt},
    {"JSONErrorTextWithoutColon", jsonLine(kErrorJSON + R"("AI_APICallError")"),
     failed("Provider API request failed")},
    {"JSONErrorQuotedText", jsonLine(kErrorJSON + R"("\"AI_APICallError: Unauthorized\"")"),
     failed("Provider authentication failed")},
    {"JSONErrorTypeWithoutName",
     jsonLine(kErrorJSON + R"({"type":" AI_APICallError ","message":"payment required"})"),
     failed("Provider billing restriction")},
    {"JSONErrorNestedUnderError",
     jsonLine(kErrorJSON + R"({"error":{"name":"AI_APICallError","message":"timed out"}})"),
     failed("Provider request timed out")},
    {"OuterNameDecides",
     jsonLine(kErrorJSON + R"({"name":"Other","error":{"name":"AI_APICallError"}})"), std::nullopt},
    {"DetailFirstLineOnly",
     jsonLine(kErrorJSON + R"({"name":"AI_APICallError","message":"boom\nrate limit"})"),
     failed("Provider API request failed")},
    {"ErrorOfAnotherKind", jsonLine(kErrorJSON + R"({"name":"TypeError","message":"quota"})"),
     std::nullopt},
    {"ErrorLineWithoutError",
     jsonLine(R"("level":"error","message":"stream error","agent":"build","small":false)"),
     std::nullopt},
    {"TimestampWithoutZone",
     R"({"timestamp":"2026-01-02T03:04:05","run":"run-1","session.id":"ses_1",)"
     R"("providerID":"anthropic","modelID":"claude",)" +
         kStreamJSON + "}",
     std::nullopt},
    {"BlankKeyPart",
     R"({"timestamp":"2026-01-02T03:04:05.123Z","run":" ","session.id":"ses_1",)"
     R"("providerID":"anthropic","modelID":"claude",)" +
         kStreamJSON + "}",
     std::nullopt},
    {"NotALogLine", "hello world", std::nullopt},
};

// Each row's name becomes the test name, so names must be unique and form valid identifiers.
INSTANTIATE_TEST_SUITE_P(Table, ClassifyProviderEventTest, testing::ValuesIn(kClassifyCases),
                         [](const auto& row) { return std::string(row.param.name); });

// The rules are checked in order. "Monthly usage limit hit (rate limit)" also mentions a rate
// limit but gets the monthly phrase, and an empty detail falls through to the generic phrase.
TEST(SafeProviderDetailTest, FirstMatchingRuleWins) {
  struct Case {
    const char* detail;
    const char* want;
  };
  const Case cases[] = {
      {"Model hosted in China requires explicit opt in",
       "The selected model requires consent for hosting in China. Review the provider's consent "
       "settings or choose another model"},
      {"Monthly usage limit hit (rate limit)", "Monthly usage limit reached"},
      {"Too Many Requests", "Provider rate limit reached"},
      {"usage limit exceeded", "Provider usage quota reached"},
      {"billing issue, quota", "Provider usage quota reached"},
      {"Payment required", "Provider billing restriction"},
      {"Invalid API key", "Provider authentication failed"},
      {"request timeout", "Provider request timed out"},
      {"", "Provider API request failed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.detail);
    // The error object is dumped after kErrorJSON, so detail text with quotes or escapes still
    // makes a valid line.
    nlohmann::json error = {{"name", "AI_APICallError"}, {"message", c.detail}};
    std::optional<ProviderEvent> event = classifyProviderEvent(jsonLine(kErrorJSON + error.dump()));
    ASSERT_TRUE(event);
    EXPECT_EQ(event->SafeMessage, std::string("AI_APICallError: ") + c.want);
  }
}

}  // namespace
}  // namespace velmorrow::opencode::acp
