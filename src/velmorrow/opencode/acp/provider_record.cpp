/*
 * Takes one opencode log line apart into a providerLogRecord. A line that parses as a non-empty
 * JSON object is read by its members. Any other line is read as text: blank-separated key=value
 * fields come from logField, and the error part comes from errorField. Both forms fill rawValues
 * through one key table. providerRecord then parses the timestamp, trims and lower-cases the
 * values, and requires the four key parts and a boolean small flag. In text lines, the search for
 * fields stops at the first error marker, so words inside the error text are never read as fields.
 */
#include "velmorrow/opencode/acp/provider_record.h"

#include <cstddef>

#include "base/json/reader.h"
#include "base/text/strings.h"
#include "base/text/time.h"

namespace velmorrow::opencode::acp {
namespace {

// Whether `text` holds `word` at `at`, ASCII letters compared in any case.
bool hasFoldedAt(std::string_view text, std::size_t at, std::string_view word) {
  // The check is written as a subtraction after the bounds test so it cannot underflow. Only A–Z
  // are folded; other bytes must match exactly.
  if (at > text.size() || text.size() - at < word.size()) return false;
  auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
  for (std::size_t i = 0; i < word.size(); ++i)
    if (lower(text[at + i]) != lower(word[i])) return false;
  return true;
}

// Where a word may start: at white space's end, or (when allowed) at the line's start.
bool atWordStart(std::string_view text, std::size_t at, bool lineStartCounts) {
  // The byte before must be white space, so "xerror=" is not a marker.
  return at == 0 ? lineStartCounts : base::IsSpace(text[at - 1]);
}

struct errorMarker {
  std::size_t keyword = 0;     // Where "error" begins.
  std::size_t valueStart = 0;  // Just after the "=".
};

// The first `error=` or `error.error=` at a word start.
std::optional<errorMarker> findErrorMarker(std::string_view line, bool lineStartCounts) {
  for (std::size_t at = 0; at < line.size(); ++at) {
    if (!atWordStart(line, at, lineStartCounts)) continue;
    for (std::string_view marker : {"error.error=", "error="})
      if (hasFoldedAt(line, at, marker)) return errorMarker{at, at + marker.size()};
  }
  return std::nullopt;
}

// Whether `text`, without trailing white space, ends in "stream error" (any case) that
// stands at a word start; `needSpaceBefore` also refuses it at the text's start.
std::optional<std::size_t> trailingStreamError(std::string_view text, bool needSpaceBefore) {
  constexpr std::string_view kWords = "stream error";
  std::string_view kept = text;
  while (!kept.empty() && base::IsSpace(kept.back())) kept.remove_suffix(1);
  // For example, "foo stream error  " gives 4. When needSpaceBefore is set, a text that is exactly
  // "stream error" gives nullopt.
  if (kept.size() < kWords.size()) return std::nullopt;
  std::size_t at = kept.size() - kWords.size();
  if (!hasFoldedAt(kept, at, kWords) || !atWordStart(kept, at, !needSpaceBefore))
    return std::nullopt;
  return at;
}

// The end of the balanced {...} that `text` starts with, counting braces outside JSON
// strings; nullopt when they never balance.
std::optional<std::size_t> balancedObjectEnd(std::string_view text) {
  int depth = 0;
  bool inString = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (inString) {
      // A backslash skips the next byte, so \" does not close the string. In {"a":"}"} only the
      // final brace ends the object, at 9.
      if (c == '\\')
        ++i;
      else if (c == '"')
        inString = false;
      continue;
    }
    if (c == '"') inString = true;
    if (c == '{') ++depth;
    if (c == '}' && --depth == 0) return i + 1;
  }
  return std::nullopt;
}

std::string textMember(const nlohmann::json& object, const char* key) {
  auto found = object.find(key);
  // A missing or non-string member gives "", so a numeric timestamp counts as absent.
  if (found == object.end() || !found->is_string()) return "";
  return found->get<std::string>();
}

std::string trimmed(std::string_view text) { return std::string(base::TrimSpace(text)); }

struct rawValues {
  std::string timestamp, run, sessionID, providerID, modelID, level, message, agent, mode;
  std::optional<bool> small;
  nlohmann::json error;
};

// The text values, under the same key in both forms of a line.
struct textValue {
  const char* key;
  std::string rawValues::*member;
};
// This one table drives both parsers, so a key added here is read from JSON lines and from text
// lines.
constexpr textValue kTextValues[] = {
    {"timestamp", &rawValues::timestamp},
    {"run", &rawValues::run},
    {"session.id", &rawValues::sessionID},
    {"providerID", &rawValues::providerID},
    {"modelID", &rawValues::modelID},
    {"level", &rawValues::level},
    {"message", &rawValues::message},
    {"agent", &rawValues::agent},
    {"mode", &rawValues::mode},
};

rawValues fromJSON(const nlohmann::json& object) {
  rawValues raw;
  for (const textValue& value : kTextValues) raw.*value.member = textMember(object, value.key);
  if (auto small = object.find("small"); small != object.end() && small->is_boolean())
    raw.small = small->get<bool>();
  if (auto error = object.find("error"); error != object.end()) raw.error = *error;
  return raw;
}

rawValues fromText(std::string_view line) {
  rawValues raw;
  for (const textValue& value : kTextValues) raw.*value.member = logField(line, value.key);
  std::string small = base::LowerASCII(logField(line, "small"));
  // Any letter case is accepted; any other value leaves small unset.
  if (small == "true" || small == "false") raw.small = small == "true";
  // A text line with no level field whose first word is "error" counts as an error line.
  if (raw.level.empty()) {
    std::vector<std::string> words = base::Fields(line);
    if (!words.empty() && base::LowerASCII(words.front()) == "error") raw.level = "error";
  }
  // needSpaceBefore is false here, so a line that is nothing but "stream error" also gets this
  // message.
  if (raw.message.empty() && trailingStreamError(line, /*needSpaceBefore=*/false))
    raw.message = "stream error";
  if (std::optional<nlohmann::json> error = errorField(line)) raw.error = std::move(*error);
  return raw;
}

}  // namespace

std::string logField(std::string_view line, std::string_view key) {
  std::string_view searched = line;
  // An error marker at the very start does not cut the search. Otherwise fields after the marker
  // are ignored: in `level=error error=boom message=x`, message is "".
  if (auto marker = findErrorMarker(line, /*lineStartCounts=*/false))
    searched = line.substr(0, marker->keyword);
  for (std::size_t at = 0; at < searched.size(); ++at) {
    if (!atWordStart(searched, at, true) || !hasFoldedAt(searched, at, key)) continue;
    std::size_t value = at + key.size();
    if (value >= searched.size() || searched[value] != '=') continue;
    ++value;
    // A quoted value ends at the next quote, with no escapes. With no closing quote, the
    // bare-value path below keeps the opening quote.
    if (value < searched.size() && searched[value] == '"') {
      std::size_t close = searched.find('"', value + 1);
      if (close != std::string_view::npos)
        return trimmed(searched.substr(value + 1, close - value - 1));
    }
    std::size_t end = value;
    while (end < searched.size() && !base::IsSpace(searched[end])) ++end;
    // An empty value, as in "key= ", is skipped, and a later occurrence of the key may still
    // match.
    if (end > value) return std::string(searched.substr(value, end - value));
  }
  return "";
}

std::optional<nlohmann::json> errorField(std::string_view line) {
  // Unlike logField, a marker at the line's start is found.
  std::optional<errorMarker> marker = findErrorMarker(line, /*lineStartCounts=*/true);
  if (!marker) return std::nullopt;
  std::string_view rest = base::TrimSpace(line.substr(marker->valueStart));
  if (rest.starts_with('{')) {
    if (std::optional<std::size_t> end = balancedObjectEnd(rest)) {
      std::string_view object = rest.substr(0, *end);
      base::Result<nlohmann::json> value = base::json::Parse(object);
      // A balanced object that is not valid JSON is kept as its raw text.
      if (value) return std::move(*value);
      return nlohmann::json(std::string(object));
    }
  }
  // `error=AI_APICallError: rate limit stream error` gives "AI_APICallError: rate limit". A rest
  // that is exactly "stream error" is kept as it is.
  if (auto at = trailingStreamError(rest, /*needSpaceBefore=*/true)) rest = rest.substr(0, *at);
  return nlohmann::json(trimmed(rest));
}

std::optional<providerLogRecord> providerRecord(std::string_view line) {
  line = base::TrimSpace(line);
  base::Result<nlohmann::json> parsed = base::json::Parse(line);
  // An empty object, or JSON that is not an object such as a number or a quoted string, is read as
  // text.
  bool isJSONLine = parsed && parsed->is_object() && !parsed->empty();
  rawValues raw = isJSONLine ? fromJSON(*parsed) : fromText(line);

  base::Result<base::Time> timestamp = base::ParseRFC3339(base::TrimSpace(raw.timestamp));
  // A missing small flag rejects the line; false is a valid value.
  if (!timestamp || !raw.small) return std::nullopt;
  providerLogRecord record{.TimestampMS = base::UnixMilli(*timestamp),
                           .Run = trimmed(raw.run),
                           .SessionID = trimmed(raw.sessionID),
                           .ProviderID = trimmed(raw.providerID),
                           .ModelID = trimmed(raw.modelID),
                           .Small = *raw.small,
                           .Level = base::LowerASCII(base::TrimSpace(raw.level)),
                           .Message = base::LowerASCII(base::TrimSpace(raw.message)),
                           .Agent = trimmed(raw.agent),
                           .Mode = base::LowerASCII(base::TrimSpace(raw.mode)),
                           .Error = std::move(raw.error)};
  // These are checked after trimming, so blank-only parts count as missing.
  if (record.Run.empty() || record.SessionID.empty() || record.ProviderID.empty() ||
      record.ModelID.empty())
    return std::nullopt;
  return record;
}

}  // namespace velmorrow::opencode::acp
