/*
 * Turns codex app-server items into session events and failure records. codexSessionEvent reads a
 * started or terminal tool item and pulls its call id and tool name with firstNonemptyString. For
 * a terminal item it settles the status with codexTerminalStatus. Tool inputs, outputs and errors
 * pass through boundedToolValue, which redacts them with redactToolValue and cuts the encoded JSON
 * at kToolValueLimit. codexTurnFailure classifies a failed turn using normalizeCodexErrorInfo.
 * Each regular expression is built once, on first use, and shared.
 */
#include "nativeagent/codex_events.h"

#include <re2/re2.h>

#include "base/json/writer.h"
#include "base/text/strings.h"
#include "base/text/time.h"
#include "fw/secret/redact.h"
#include "velmorrow/codex/appserver/events.h"

namespace nativeagent {
namespace {

// Matches a lower-case letter or digit followed by an upper-case one, so a replacement can put an
// underscore between them.
const RE2& camelBoundaryPattern() {
  static const RE2 pattern("([a-z0-9])([A-Z])");
  return pattern;
}
const RE2& nonSnakePattern() {
  static const RE2 pattern("[^a-z0-9_]+");
  return pattern;
}
// Case-insensitive. It captures a moment written as three letters, a day with its ordinal suffix,
// a comma, a four-digit year and an h:mm time with am or pm.
const RE2& tryAgainAtPattern() {
  static const RE2 pattern(
      R"((?i)\btry again at\s+([a-z]{3} [0-9]{1,2}(?:st|nd|rd|th), [0-9]{4} [0-9]{1,2}:[0-9]{2} (?:am|pm))\b)");
  return pattern;
}
// Matched anywhere in a key, case-insensitively. A bare token counts only as the whole key or
// after an underscore or hyphen, as in session_token.
const RE2& secretKeyPattern() {
  static const RE2 pattern(
      "(?i)(authorization|api[_-]?key|access[_-]?token|refresh[_-]?token|password|passwd|secret|"
      "private[_-]?key|cookie|(^|[_-])token$)");
  return pattern;
}
// Case-sensitive, for camel-case keys such as idToken. The other pattern's token rule misses these
// because no underscore or hyphen comes before the token.
const RE2& tokenSuffixPattern() {
  static const RE2 pattern("[a-z0-9]Token$");
  return pattern;
}

// Present and not null.
const nlohmann::json* present(const nlohmann::json& object, std::string_view key) {
  // A non-object yields null instead of a lookup, so callers may pass any JSON value.
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  if (it == object.end() || it->is_null()) return nullptr;
  return &*it;
}

const nlohmann::json* firstPresent(const nlohmann::json& object,
                                   std::initializer_list<std::string_view> keys) {
  for (std::string_view key : keys)
    if (const nlohmann::json* value = present(object, key)) return value;
  return nullptr;
}

bool anyPresent(const nlohmann::json& object, std::initializer_list<std::string_view> keys) {
  return firstPresent(object, keys) != nullptr;
}

// A number other than zero; texts (even "3") and other values count as zero.
bool numericNonzero(const nlohmann::json& value) {
  return value.is_number() && value.get<double>() != 0;
}

std::string statusWord(const nlohmann::json& item) {
  const nlohmann::json* status = present(item, "status");
  if (status == nullptr) {
    auto state = item.find("state");
    // state is used only when status is absent or null. A status of another type still gives an
    // empty word below.
    if (state != item.end() && state->is_string()) status = &*state;
  }
  if (status == nullptr || !status->is_string()) return {};
  return base::LowerASCII(base::TrimSpace(status->get_ref<const std::string&>()));
}

}  // namespace

std::string firstNonemptyString(const nlohmann::json& object,
                                std::initializer_list<std::string_view> keys) {
  if (!object.is_object()) return {};
  for (std::string_view key : keys) {
    auto it = object.find(key);
    if (it == object.end() || !it->is_string()) continue;
    std::string_view trimmed = base::TrimSpace(it->get_ref<const std::string&>());
    // A string of only spaces is passed over and the next key is tried. The text returned is the
    // trimmed one.
    if (!trimmed.empty()) return std::string(trimmed);
  }
  return {};
}

std::string codexTerminalStatus(const nlohmann::json& item) {
  // An explicit status word decides first. The item type's own evidence is used only when the word
  // names neither a failure nor a completion.
  std::string status = statusWord(item);
  if (status == "error" || status == "failed" || status == "errored" || status == "cancelled" ||
      status == "canceled" || status == "declined")
    return "error";
  if (status == "completed" || status == "complete") return "completed";
  std::string type = firstNonemptyString(item, {"type"});
  if (type == "commandExecution" || type == "command_execution") {
    // Example: exitCode 0 gives completed and 2 gives error, before any error key is looked at.
    if (const nlohmann::json* code = firstPresent(item, {"exitCode", "exit_code"}))
      return numericNonzero(*code) ? "error" : "completed";
  } else if (type == "mcpToolCall") {
    // An error key wins over a result when both are present.
    if (anyPresent(item, {"error", "errorMessage", "error_message"})) return "error";
    if (anyPresent(item, {"result"})) return "completed";
  } else if (type == "dynamicToolCall") {
    auto success = item.find("success");
    if (success != item.end() && success->is_boolean())
      return success->get<bool>() ? "completed" : "error";
  }
  // This fallback covers items of other types and items whose type-specific fields were missing or
  // of an unexpected kind. It looks for any error key, and with none the item counts as completed.
  return anyPresent(item, {"error", "errorMessage", "error_message", "failure"}) ? "error"
                                                                                 : "completed";
}

nlohmann::json redactToolValue(const nlohmann::json& value, const std::string& key) {
  // A key that looks secret hides the whole value beneath it, object or array included, before any
  // recursion.
  if (!key.empty() &&
      (RE2::PartialMatch(key, secretKeyPattern()) || RE2::PartialMatch(key, tokenSuffixPattern())))
    return "<redacted>";
  if (value.is_object()) {
    nlohmann::json copy = nlohmann::json::object();
    for (const auto& [member, inner] : value.items()) copy[member] = redactToolValue(inner, member);
    return copy;
  }
  if (value.is_array()) {
    nlohmann::json copy = nlohmann::json::array();
    // Array elements get an empty key, so only their own content or their members' keys can redact
    // them.
    for (const nlohmann::json& element : value) copy.push_back(redactToolValue(element, ""));
    return copy;
  }
  // Strings under harmless keys still have secret-looking inline assignments redacted inside them.
  // Numbers, booleans and null pass unchanged.
  if (value.is_string())
    return secret::RedactInlineAssignments(value.get_ref<const std::string&>());
  return value;
}

nlohmann::json boundedToolValue(const nlohmann::json& value) {
  nlohmann::json redacted = redactToolValue(value, "");
  std::string text = base::json::Encode(redacted);
  // bytes is always the length of the full encoded text.
  if (text.size() <= kToolValueLimit)
    return {{"value", std::move(redacted)}, {"bytes", text.size()}, {"truncated", false}};
  std::size_t kept = kToolValueLimit;
  // Backs off from the limit until the prefix ends on a whole UTF-8 character. If the limit falls
  // inside a three-byte character, kept drops by one or two bytes.
  while (kept > 0 && base::DropInvalidUTF8(std::string_view(text).substr(0, kept)).size() != kept)
    --kept;
  // A truncated value becomes a string holding the encoded prefix, not JSON, and omitted_bytes
  // counts the bytes that were cut.
  return {{"value", text.substr(0, kept)},
          {"bytes", text.size()},
          {"truncated", true},
          {"omitted_bytes", text.size() - kept}};
}

workercore::SessionEvent codexAssistantEvent(const std::string& text,
                                             std::chrono::system_clock::time_point now) {
  workercore::SessionEvent event;
  event.EventAt = base::FormatRFC3339Nano(now);
  event.Actor = "assistant";
  event.Type = "assistant_message";
  event.Text = text;
  return event;
}

std::optional<workercore::SessionEvent> codexSessionEvent(
    const velmorrow::codex::appserver::Event& event, std::chrono::system_clock::time_point now) {
  using velmorrow::codex::appserver::EventKind;
  bool started = event.Kind == EventKind::ToolStarted;
  // Every other event kind produces no session event.
  if (!started && event.Kind != EventKind::ToolTerminal) return std::nullopt;
  const nlohmann::json& item = event.Item;
  std::string callID =
      firstNonemptyString(item, {"id", "executionId", "execution_id", "callId", "call_id"});
  // An item with no usable call id yields no event.
  if (callID.empty()) return std::nullopt;
  // The item type is the last fallback for the tool name, and codex is used when even that is
  // empty.
  std::string toolName =
      firstNonemptyString(item, {"name", "tool", "toolName", "tool_name", "type"});
  auto type = item.find("type");
  // The same call id is written under all three keys.
  nlohmann::json payload = {
      {"tool_call_id", callID},
      {"call_id", callID},
      {"tool_use_id", callID},
      {"agent_tool", "codex"},
      {"native_type", type != item.end() && type->is_string()
                          ? std::string(base::TrimSpace(type->get_ref<const std::string&>()))
                          : std::string()},
  };
  workercore::SessionEvent session;
  session.EventAt = base::FormatRFC3339Nano(now);
  session.ToolName = toolName.empty() ? "codex" : toolName;
  if (started) {
    session.Actor = "assistant";
    session.Type = "tool_call";
    session.Status = "running";
    payload["phase"] = "started";
    if (const nlohmann::json* input = firstPresent(item, {"command", "cmd", "arguments", "input"}))
      payload["input"] = boundedToolValue(*input);
  } else {
    session.Actor = "tool";
    session.Type = "tool_result";
    session.Status = codexTerminalStatus(item);
    // phase repeats the settled status, so a terminal payload's phase reads completed or error.
    payload["phase"] = session.Status;
    if (const nlohmann::json* output =
            firstPresent(item, {"aggregatedOutput", "aggregated_output", "output", "result"}))
      payload["output"] = boundedToolValue(*output);
    if (const nlohmann::json* error = firstPresent(item, {"error", "failure"}))
      payload["error"] = boundedToolValue(*error);
  }
  session.Payload = std::move(payload);
  return session;
}

std::string normalizeCodexErrorInfo(const std::string& info) {
  std::string text(base::TrimSpace(info));
  // Example: " UsageLimitExceeded " is trimmed, split to Usage_Limit_Exceeded, lowered and ends as
  // usage_limit_exceeded. usage-limit-exceeded reaches the same word through the non-snake
  // replacement.
  RE2::GlobalReplace(&text, camelBoundaryPattern(), "\\1_\\2");
  text = base::LowerASCII(text);
  RE2::GlobalReplace(&text, nonSnakePattern(), "_");
  std::size_t first = text.find_first_not_of('_');
  // Text made only of separators gives an empty result.
  if (first == std::string::npos) return {};
  text = text.substr(first, text.find_last_not_of('_') - first + 1);
  // The 80-character cut can leave a trailing underscore.
  if (text.size() > 80) text.resize(80);
  return text;
}

codexFailure codexTurnFailure(const nlohmann::json& turn) {
  const codexFailure failed{"codex_turn_failed", "Codex turn failed."};
  auto error = turn.find("error");
  // A turn without an error object, or with any other error info, gets the generic failure.
  if (error == turn.end() || !error->is_object()) return failed;
  std::string info =
      normalizeCodexErrorInfo(firstNonemptyString(*error, {"codexErrorInfo", "codex_error_info"}));
  if (info != "usage_limit_exceeded") return failed;
  codexFailure limited{"codex_usage_limit_exceeded", "Codex usage limit exceeded."};
  auto message = error->find("message");
  std::string when;
  // The retry moment is appended only when the message carries one in the expected shape.
  // Otherwise the message is left as it is.
  if (message != error->end() && message->is_string() &&
      RE2::PartialMatch(message->get_ref<const std::string&>(), tryAgainAtPattern(), &when))
    limited.ErrorMessage += " Try again at " + when + ".";
  return limited;
}

std::int64_t elapsedMilliseconds(std::chrono::system_clock::time_point start,
                                 std::chrono::system_clock::time_point end) {
  // An unset start, or an end before the start, reports 0.
  if (start == std::chrono::system_clock::time_point() || end < start) return 0;
  auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(end - start).count();
  // Any measured span shorter than a millisecond, including start equal to end, reports 1 instead
  // of 0.
  return elapsed == 0 ? 1 : elapsed;
}

}  // namespace nativeagent
