// Raw spans: member values of an object exactly as they were received.
#include <algorithm>
#include <limits>

#include <nlohmann/json.hpp>

#include "base/json/member_name_internal.h"
#include "base/json/reader.h"
#include "base/json/scan.h"
#include "base/sprintf.h"

namespace base::json {
namespace {

using Members = std::vector<std::pair<std::string, std::string>>;
using MemberViews = std::vector<RawMemberView>;

// Keys are moved out of the views, which is why they are taken by value; each value span is copied
// into its own string.
Members copied(MemberViews views) {
  Members members;
  members.reserve(views.size());
  for (auto& [key, value] : views) members.emplace_back(std::move(key), value);
  return members;
}

// Why `text` is not one JSON object, in the parser's words.
base::Error invalidObject(std::string_view text) {
  // Parse supplies the parser's own reason when the text is malformed. When it parses, the text is
  // valid but not an object, so the failure names its type: "[1]" gives "json: want an object, got
  // array".
  auto parsed = Parse(text);
  if (!parsed) return parsed.error();
  return base::Errorf("json: want an object, got %s", parsed->type_name());
}

// The extent of the value at text[pos], which validation promised is there.
base::Result<internal::ValueExtent> valueAt(std::string_view text, std::size_t pos) {
  // ScanValue follows brackets and strings only, giving nullopt when the value never closes. The
  // offset in the failure is the value's start within `text`.
  auto extent = internal::ScanValue(text, pos);
  if (!extent) return base::Fail(base::Errorf("json: malformed object near offset %d", pos));
  return *extent;
}

// Splits an object text that was found valid into its members.
base::Result<MemberViews> splitMembers(std::string_view objectText) {
  // Only the opening brace is checked here. The loop relies on earlier validation for the rest:
  // each name is taken to be followed by ':' after white space, and a comma between members is
  // skipped if present. The loop ends at '}' or at the end of the text.
  std::size_t pos = internal::SkipSpace(objectText, 0);
  if (pos >= objectText.size() || objectText[pos] != '{')
    return base::Fail(invalidObject(objectText));
  MemberViews members;
  pos = internal::SkipSpace(objectText, pos + 1);
  while (pos < objectText.size() && objectText[pos] != '}') {
    internal::ValueExtent keyExtent = TRY(valueAt(objectText, pos));
    // Plain names are taken as the bytes between the quotes. Names with escapes or non-ASCII bytes
    // are decoded by the parser.
    std::string key = TRY(internal::DecodeMemberName(objectText.substr(pos, keyExtent.end - pos)));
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

base::Error malformedNear(std::size_t pos) {
  return base::Errorf("json: malformed text near offset %d", pos);
}

// The walk of ForEachMember (open '{') and ForEachElement (open '['); `visit` gets an
// empty name for an element.
base::Error forEachValue(
    std::string_view text, char open,
    const std::function<base::Error(const std::string&, std::string_view)>& visit) {
  // Unlike splitMembers, this walk checks every name, colon and comma itself, because its text was
  // never validated.
  std::size_t pos = internal::SkipSpace(text, 0);
  if (pos >= text.size() || text[pos] != open)
    return base::Errorf("json: want %s", open == '{' ? "an object" : "an array");
  const char close = open == '{' ? '}' : ']';
  pos = internal::SkipSpace(text, pos + 1);
  bool first = true;
  // An immediate close is accepted only before the first value, so "{}" and "[]" end here. After a
  // value the loop leaves only through the break below, so "[1,]" reaches the separator check with
  // ']' and fails.
  while (pos >= text.size() || text[pos] != close || !first) {
    std::string key;
    if (open == '{') {
      if (pos >= text.size() || text[pos] != '"') return malformedNear(pos);
      internal::ValueExtent keyExtent = TRY(valueAt(text, pos));
      key = TRY(internal::DecodeMemberName(text.substr(pos, keyExtent.end - pos)));
      pos = internal::SkipSpace(text, keyExtent.end);
      if (pos >= text.size() || text[pos] != ':') return malformedNear(pos);
      pos = internal::SkipSpace(text, pos + 1);
    }
    // A value cannot begin with a separator or a close: "[,1]" and "{\"a\":}" fail here, before
    // any scan.
    if (pos >= text.size() || std::string_view(",:]}").find(text[pos]) != std::string_view::npos)
      return malformedNear(pos);
    internal::ValueExtent extent = TRY(valueAt(text, pos));
    // The value itself is never parsed here, so its nesting is bounded now. Parse would otherwise
    // refuse it later, after the visitor had already seen earlier values.
    if (extent.depth > internal::kMaxDepth)
      return base::Errorf("json: exceeded max depth of %d", internal::kMaxDepth);
    // A visitor failure ends the walk at once and is returned unchanged.
    TRY(visit(key, text.substr(pos, extent.end - pos)));
    pos = internal::SkipSpace(text, extent.end);
    first = false;
    if (pos < text.size() && text[pos] == close) break;
    if (pos >= text.size() || text[pos] != ',') return malformedNear(pos);
    pos = internal::SkipSpace(text, pos + 1);
  }
  // Here pos is on the closing bracket, both after the break and for an empty container. Only
  // white space may follow it.
  if (internal::SkipSpace(text, pos + 1) != text.size())
    return base::Errorf("json: invalid character after top-level value near offset %d", pos + 1);
  return nullptr;
}

}  // namespace

base::Error ForEachMember(
    std::string_view objectText,
    const std::function<base::Error(const std::string& key, std::string_view value)>& visit) {
  return forEachValue(objectText, '{', visit);
}

base::Error ForEachElement(std::string_view arrayText,
                           const std::function<base::Error(std::string_view value)>& visit) {
  // Elements go through the same walk with an empty name, which this adapter drops.
  return forEachValue(arrayText, '[',
                      [&](const std::string&, std::string_view value) { return visit(value); });
}

// Valid is the check Parse would make (invalid UTF-8 and unpaired surrogates inside
// strings allowed, as Go's decoder reads them), settled in one pass for plain text.
base::Result<MemberViews> RawMemberViews(std::string_view objectText, HugeNumbers huge) {
  // Plain text is checked and split in the one pass.
  if (auto spans = internal::PlainObjectMembers(objectText)) {
    // Each name span is decoded, and each value is kept as a span of objectText.
    MemberViews members;
    members.reserve(spans->size());
    for (const auto& [name, value] : *spans)
      members.emplace_back(TRY(internal::DecodeMemberName(name)), value);
    return members;
  }
  std::size_t pos = internal::SkipSpace(objectText, 0);
  // Text the one-pass split could not settle gets the full Valid check, where `huge` decides
  // whether numbers beyond a double's range pass. The split below then only divides it.
  if (pos >= objectText.size() || objectText[pos] != '{' || !Valid(objectText, huge))
    return base::Fail(invalidObject(objectText));
  return splitMembers(objectText);
}

base::Result<MemberViews> CheckedRawMemberViews(std::string_view checkedObjectText) {
  return splitMembers(checkedObjectText);
}

// Uses HugeNumbers::Refused, the default, so a huge number anywhere fails the whole text.
base::Result<Members> RawMembers(std::string_view objectText) {
  return copied(TRY(RawMemberViews(objectText)));
}

base::Result<Members> CheckedRawMembers(std::string_view checkedObjectText) {
  return copied(TRY(CheckedRawMemberViews(checkedObjectText)));
}

std::optional<std::string_view> TopLevelMemberText(std::string_view objectText,
                                                   std::string_view key) {
  // Values are scanned with no depth limit, so a member too deep to parse does not stop the search
  // for those after it. Names are scanned with the default limit.
  constexpr int kAnyDepth = std::numeric_limits<int>::max();
  std::size_t pos = internal::SkipSpace(objectText, 0);
  if (pos >= objectText.size() || objectText[pos] != '{') return std::nullopt;
  std::optional<std::string_view> found;
  pos = internal::SkipSpace(objectText, pos + 1);
  while (pos < objectText.size() && objectText[pos] == '"') {
    auto name = internal::ScanValue(objectText, pos);
    // Any malformed point ends the search with whatever matched before it.
    if (!name) return found;
    std::string_view nameText = objectText.substr(pos, name->end - pos);
    pos = internal::SkipSpace(objectText, name->end);
    if (pos >= objectText.size() || objectText[pos] != ':') return found;
    pos = internal::SkipSpace(objectText, pos + 1);
    auto value = internal::ScanValue(objectText, pos, kAnyDepth);
    if (!value) return found;
    // The raw bytes between the quotes are compared, so a name written with escapes never matches.
    // A later match overwrites an earlier one, so the last duplicate wins.
    if (nameText.substr(1, nameText.size() - 2) == key)
      found = objectText.substr(pos, value->end - pos);
    pos = internal::SkipSpace(objectText, value->end);
    if (pos >= objectText.size() || objectText[pos] != ',') return found;
    pos = internal::SkipSpace(objectText, pos + 1);
  }
  return found;
}

std::optional<std::string_view> FirstValueText(std::string_view text) {
  std::size_t pos = internal::SkipSpace(text, 0);
  if (pos >= text.size()) return std::nullopt;
  auto extent = internal::ScanValue(text, pos);
  if (!extent || extent->depth > internal::kMaxDepth) return std::nullopt;
  return text.substr(pos, extent->end - pos);
}

namespace internal {

// The quotes pass the test themselves. Bytes of 0x80 and above are excluded because the parser may
// repair invalid UTF-8 in them.
bool IsPlainName(std::string_view token) {
  return std::all_of(token.begin(), token.end(),
                     [](char c) { return c != '\\' && static_cast<unsigned char>(c) < 0x80; });
}

base::Result<std::string> DecodeMemberName(std::string_view token) {
  // The token is taken to be quoted: its first and last bytes are dropped.
  if (IsPlainName(token)) return std::string(token.substr(1, token.size() - 2));
  // The parser decodes escapes here. A token that parses to something other than a string, such as
  // 12, is refused.
  nlohmann::json name = TRY(Parse(token));
  if (!name.is_string())
    return base::Fail(base::Errorf("json: member name %s is not a string", token));
  return name.get<std::string>();
}

}  // namespace internal

}  // namespace base::json
