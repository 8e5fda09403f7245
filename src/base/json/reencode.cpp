// Re-encoding checked JSON text a container at a time, each scalar through the parser.
#include "base/json/reencode.h"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "base/json/huge_numbers.h"
#include "base/json/reader.h"
#include "base/json/scan.h"
#include "base/json/sorted_members.h"
#include "base/sprintf.h"

namespace base::json {
namespace {

// Declared ahead because writeArray and writeObject recurse into it for each element and member.
base::Error writeValue(Writer& writer, std::string_view text);

// A string token whose bytes are its text: no escape and nothing past ASCII, which the
// parser would have to decode or repair.
bool isPlainString(std::string_view token) {
  // The quotes are left out of the check, so any backslash inside, even one escaping a quote,
  // sends the token through the parser instead.
  if (token.size() < 2 || token.front() != '"') return false;
  return std::all_of(token.begin() + 1, token.end() - 1,
                     [](char c) { return c != '\\' && static_cast<unsigned char>(c) < 0x80; });
}

base::Error writeScalar(Writer& writer, std::string_view text) {
  if (text == "true" || text == "false") {
    writer.Bool(text == "true");
    return nullptr;
  }
  if (text == "null") {
    writer.Null();
    return nullptr;
  }
  // Its bytes between the quotes are already the decoded text, so they are written without
  // parsing.
  if (isPlainString(text)) {
    writer.String(text.substr(1, text.size() - 2));
    return nullptr;
  }
  if (internal::IsHugeNumber(text)) {
    writer.Raw(text);
    return nullptr;
  }
  // Any other scalar, such as an escaped or non-ASCII string or an ordinary number, is parsed on
  // its own, so only that one value is built.
  writer.Value(TRY(Parse(text)));
  return nullptr;
}

base::Error writeArray(Writer& writer, std::string_view text) {
  writer.BeginArray();
  // Starts one past the opening bracket; an empty array leaves the loop at once.
  std::size_t pos = internal::SkipSpace(text, 1);
  while (pos < text.size() && text[pos] != ']') {
    // The scan finds the element's end by brackets and strings, and writeValue then walks the same
    // bytes again, which is why the work grows with depth.
    auto extent = internal::ScanValue(text, pos);
    if (!extent) return base::Errorf("json: malformed array near offset %d", pos);
    TRY(writeValue(writer, text.substr(pos, extent->end - pos)));
    pos = internal::SkipSpace(text, extent->end);
    if (pos < text.size() && text[pos] == ',') pos = internal::SkipSpace(text, pos + 1);
  }
  writer.EndArray();
  return nullptr;
}

base::Error writeObject(Writer& writer, std::string_view text) {
  // Sorting and dropping repeated names here gives the member order that Parse's object holds.
  SortedMembers members = TRY(SortedMembers::Of(text));
  writer.BeginObject();
  for (std::size_t i = 0; i < members.size(); ++i) {
    writer.Key(members.name(i));
    TRY(writeValue(writer, members.value(i)));
  }
  writer.EndObject();
  return nullptr;
}

base::Error writeValue(Writer& writer, std::string_view text) {
  if (text.empty()) return base::New("json: missing value");
  if (text.front() == '{') return writeObject(writer, text);
  if (text.front() == '[') return writeArray(writer, text);
  return writeScalar(writer, text);
}

}  // namespace

base::Error WriteParsed(Writer& writer, std::string_view checkedText) {
  std::size_t start = internal::SkipSpace(checkedText, 0);
  auto extent = internal::ScanValue(checkedText, start);
  if (start >= checkedText.size() || !extent) return base::New("json: missing value");
  // Only the first value's extent is written; anything after it is not read.
  return writeValue(writer, checkedText.substr(start, extent->end - start));
}

}  // namespace base::json
