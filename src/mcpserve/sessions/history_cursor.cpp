/*
 * Turns a tool's "cursor" (or "offset") argument into a history start. The value may be a number,
 * a decimal string, or an opaque string containing a dot, which is kept as text. Any other string
 * is read as a base64url JSON object whose "after_seq" gives the sequence.
 */
#include "mcpserve/sessions/history_cursor.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <optional>

#include <nlohmann/json.hpp>

#include "base/json/reader.h"
#include "base/text/base64.h"
#include "base/text/strings.h"
#include "mcpserve/backend/tool_arguments.h"

namespace mcpserve {
namespace {

// A value that leaves the start to "offset".
bool unset(const nlohmann::json* value) {
  // Null, "", 0 and 0.0 all count as unset, so {"cursor": 0, "offset": 5} starts at 5.
  return value == nullptr || value->is_null() ||
         (value->is_string() && value->get_ref<const std::string&>().empty()) ||
         (value->is_number() && value->get<double>() == 0);
}

// The text as a decimal integer of at least zero (an optional "+" before the digits).
std::optional<std::int64_t> decimalSequence(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  // Only digits may follow the optional "+", so "-3" and "1e3" are refused here and then tried as
  // base64.
  if (text.empty() || !std::all_of(text.begin(), text.end(), [](char c) {
        return std::isdigit(static_cast<unsigned char>(c));
      }))
    return std::nullopt;
  std::int64_t number = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), number);
  // A digit string that overflows int64 fails here, so a huge number falls through to the base64
  // path.
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return number;
}

base::Result<std::string> decodeBase64URL(std::string text) {
  // Tries the unpadded form first. On failure it pads to a multiple of four, so 6 characters gain
  // "==".
  if (auto raw = base::Base64Decode(text, base::Base64Variant::RawURL)) return raw;
  text.append((4 - text.size() % 4) % 4, '=');
  return base::Base64Decode(text, base::Base64Variant::URL);
}

base::Result<std::int64_t> encodedSequence(const std::string& text) {
  auto bytes = decodeBase64URL(text);
  if (!bytes) return base::Fail(base::Wrap(bytes.error(), "invalid opaque session history cursor"));
  auto object = base::json::Parse(*bytes);
  if (!object)
    return base::Fail(base::Wrap(object.error(), "invalid opaque session history cursor"));
  if (!object->is_object())
    return base::Fail(base::New("invalid opaque session history cursor: not a JSON object"));
  const nlohmann::json* after = findMember(*object, "after_seq");
  // A missing "after_seq" means start at 0.
  return after == nullptr ? 0 : truncatedInt(*after, 0);
}

}  // namespace

base::Result<historyStart> historyCursor(const nlohmann::json& arguments) {
  const nlohmann::json* value = findMember(arguments, "cursor");
  // "offset" stands in only when "cursor" is unset and "offset" is present.
  if (unset(value) && arguments.contains("offset")) value = findMember(arguments, "offset");
  if (value == nullptr || value->is_null()) return historyStart{};
  if (value->is_number()) {
    if (value->get<double>() < 0) return base::Fail(base::New("cursor must be non-negative"));
    return historyStart{truncatedInt(*value, 0), ""};
  }
  if (!value->is_string()) return base::Fail(base::New("cursor must be an integer or string"));
  std::string text(base::TrimSpace(value->get_ref<const std::string&>()));
  if (text.empty()) return historyStart{};
  // A dot marks an opaque cursor, passed on with sequence 0. This check comes before the decimal
  // parse, so "1.5" stays text.
  if (text.find('.') != std::string::npos) return historyStart{0, text};
  if (std::optional<std::int64_t> sequence = decimalSequence(text))
    return historyStart{*sequence, ""};
  return historyStart{TRY(encodedSequence(text)), ""};
}

}  // namespace mcpserve
