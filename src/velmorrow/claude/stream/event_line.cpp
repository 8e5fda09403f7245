/*
 * Turns one line of the agent's output into an event plus its parsed object, and reads the fields
 * of "result" and "system" lines that decide how a turn ended. decodeLine runs first, and its JSON
 * value then feeds resultOutcome or credentialsRefused. The member readers fall back to empty,
 * false or 0 on a wrong type, so a badly typed field never fails a line by itself.
 */
#include "velmorrow/claude/stream/event_line.h"

#include <cstdint>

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
  // True only for the boolean true: a string "true" or the number 1 reads as false.
  return it != object.end() && it->is_boolean() && it->get<bool>();
}

// An HTTP status; 0 when the member is absent, not an integer or out of range.
int statusMember(const nlohmann::json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end() || !it->is_number_integer()) return 0;
  std::int64_t status = it->get<std::int64_t>();
  // Read as 64-bit before the range check, so a huge number cannot wrap into range: 429 stays 429,
  // while 99 or 600 becomes 0.
  return status >= 100 && status <= 599 ? static_cast<int>(status) : 0;
}

}  // namespace

base::Result<decodedLine> decodeLine(std::string_view line) {
  base::Result<nlohmann::json> parsed = base::json::Parse(line);
  if (!parsed || !parsed->is_object())
    return base::Fail(base::Errorf("%w: malformed JSON", ErrProtocolViolation));
  // Raw keeps the line exactly as it was passed in.
  Event event{textMember(*parsed, "type"), textMember(*parsed, "session_id"), std::string(line)};
  if (event.Type.empty())
    return base::Fail(base::Errorf("%w: missing event type", ErrProtocolViolation));
  return decodedLine{std::move(event), std::move(*parsed)};
}

turnOutcome resultOutcome(const nlohmann::json& result) {
  turnOutcome outcome;
  outcome.Subtype = textMember(result, "subtype");
  outcome.IsError = boolMember(result, "is_error");
  outcome.StopReason = textMember(result, "stop_reason");
  if (outcome.IsError) {
    outcome.Message = textMember(result, "result");
    outcome.Status = statusMember(result, "api_error_status");
  }
  // An explicit stop_reason wins even on an error. Otherwise the aborted stream is checked before
  // is_error, so an aborted error turn reads "interrupted".
  if (!outcome.StopReason.empty()) return outcome;
  if (textMember(result, "terminal_reason") == "aborted_streaming")
    outcome.StopReason = "interrupted";
  else if (outcome.IsError)
    outcome.StopReason = "error";
  else
    outcome.StopReason = "end_turn";
  return outcome;
}

std::optional<refusedCredentials> credentialsRefused(const nlohmann::json& line) {
  if (textMember(line, "type") != "system" || textMember(line, "subtype") != "api_retry")
    return std::nullopt;
  refusedCredentials refused{textMember(line, "error"), statusMember(line, "error_status")};
  // Either sign is enough: a 401 with some other error text still counts, and an empty message is
  // filled in below.
  if (refused.Message != "authentication_failed" && refused.Status != 401) return std::nullopt;
  if (refused.Message.empty()) refused.Message = "authentication_failed";
  return refused;
}

}  // namespace velmorrow::claude::stream
