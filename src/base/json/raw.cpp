// Raw spans: member values of an object exactly as they were received.
#include <nlohmann/json.hpp>

#include "base/json/reader.h"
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

base::Result<std::string> decodeKey(std::string_view token) {
  if (token.find('\\') == std::string_view::npos)
    return std::string(token.substr(1, token.size() - 2));
  try {
    return nlohmann::json::parse(token.begin(), token.end()).get<std::string>();
  } catch (const std::exception& e) {
    return base::Fail(base::Errorf("json: member name %s: %s", token, e.what()));
  }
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
      whole->depth > internal::kMaxDepth ||
      !nlohmann::json::accept(objectText.begin(), objectText.end()))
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

}  // namespace base::json
