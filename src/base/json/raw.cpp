// Raw spans: member values of an object exactly as they were received.
#include <algorithm>

#include <nlohmann/json.hpp>

#include "base/json/accept.h"
#include "base/json/reader.h"
#include "base/json/repair.h"
#include "base/json/scan.h"
#include "base/sprintf.h"

namespace base::json {
namespace {

using Members = std::vector<std::pair<std::string, std::string>>;

// Why `text` is not one JSON object, in the parser's words.
base::Error invalidObject(std::string_view text) {
  auto parsed = Parse(text);
  if (!parsed) return parsed.error();
  return base::Errorf("json: want an object, got %s", parsed->type_name());
}

// Whether the text is valid JSON as Go's decoder sees it (invalid UTF-8 and unpaired
// surrogates inside strings allowed).
bool acceptable(std::string_view text) {
  if (internal::Accept(text)) return true;
  auto repaired = internal::RepairStrings(text);
  return repaired && internal::Accept(*repaired);
}

// A member name's text; escapes and non-ASCII bytes go through the parser.
base::Result<std::string> decodeKey(std::string_view token) {
  bool plain = std::all_of(token.begin(), token.end(), [](char c) {
    return c != '\\' && static_cast<unsigned char>(c) < 0x80;
  });
  if (plain) return std::string(token.substr(1, token.size() - 2));
  nlohmann::json key = TRY(Parse(token));
  if (!key.is_string())
    return base::Fail(base::Errorf("json: member name %s is not a string", token));
  return key.get<std::string>();
}

// The extent of the value at text[pos], which validation promised is there.
base::Result<internal::ValueExtent> valueAt(std::string_view text, std::size_t pos) {
  auto extent = internal::ScanValue(text, pos);
  if (!extent) return base::Fail(base::Errorf("json: malformed object near offset %d", pos));
  return *extent;
}

}  // namespace

base::Result<Members> RawMembers(std::string_view objectText) {
  std::size_t pos = internal::SkipSpace(objectText, 0);
  auto whole = internal::ScanValue(objectText, pos);
  if (pos >= objectText.size() || objectText[pos] != '{' || !whole ||
      whole->depth > internal::kMaxDepth || !acceptable(objectText))
    return base::Fail(invalidObject(objectText));
  Members members;
  pos = internal::SkipSpace(objectText, pos + 1);
  while (pos < objectText.size() && objectText[pos] != '}') {
    internal::ValueExtent keyExtent = TRY(valueAt(objectText, pos));
    std::string key = TRY(decodeKey(objectText.substr(pos, keyExtent.end - pos)));
    pos = internal::SkipSpace(objectText, keyExtent.end) + 1;  // past ':'
    pos = internal::SkipSpace(objectText, pos);
    internal::ValueExtent valueExtent = TRY(valueAt(objectText, pos));
    members.emplace_back(std::move(key), objectText.substr(pos, valueExtent.end - pos));
    pos = internal::SkipSpace(objectText, valueExtent.end);
    if (pos < objectText.size() && objectText[pos] == ',')
      pos = internal::SkipSpace(objectText, pos + 1);
  }
  return members;
}

std::optional<std::string_view> FirstValueText(std::string_view text) {
  std::size_t pos = internal::SkipSpace(text, 0);
  if (pos >= text.size()) return std::nullopt;
  auto extent = internal::ScanValue(text, pos);
  if (!extent || extent->depth > internal::kMaxDepth) return std::nullopt;
  return text.substr(pos, extent->end - pos);
}

}  // namespace base::json
