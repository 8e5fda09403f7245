#include "velmorrow/claude/stream/event_line.h"

#include "base/json/reader.h"
#include "base/sprintf.h"
#include "velmorrow/claude/stream/errors.h"

namespace velmorrow::claude::stream {
namespace {

// A member's text; a missing or non-text member reads as empty.
std::string textMember(const nlohmann::json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return "";
  return it->get<std::string>();
}

bool boolMember(const nlohmann::json& object, const char* key) {
  auto it = object.find(key);
  return it != object.end() && it->is_boolean() && it->get<bool>();
}

}  // namespace

base::Result<decodedLine> decodeLine(std::string_view line) {
  base::Result<nlohmann::json> parsed = base::json::Parse(line);
  if (!parsed || !parsed->is_object())
    return base::Fail(base::Errorf("%w: malformed JSON", ErrProtocolViolation));
  Event event{textMember(*parsed, "type"), textMember(*parsed, "session_id"), std::string(line)};
  if (event.Type.empty())
    return base::Fail(base::Errorf("%w: missing event type", ErrProtocolViolation));
  return decodedLine{std::move(event), std::move(*parsed)};
}

turnOutcome resultOutcome(const nlohmann::json& result) {
  turnOutcome outcome{textMember(result, "subtype"), boolMember(result, "is_error"),
                      textMember(result, "stop_reason")};
  if (!outcome.StopReason.empty()) return outcome;
  if (textMember(result, "terminal_reason") == "aborted_streaming")
    outcome.StopReason = "interrupted";
  else if (outcome.IsError)
    outcome.StopReason = "error";
  else
    outcome.StopReason = "end_turn";
  return outcome;
}

}  // namespace velmorrow::claude::stream
