/*
 * ASCII-only text helpers built around IsSpace's six white-space bytes. TrimSpace returns a view
 * into the caller's text, so that text must outlive the result, while the case mappings, Fields
 * and DropInvalidUTF8 return copies. DropInvalidUTF8 treats a zero length from
 * internal::DecodeRune as one invalid byte.
 */
#include "base/text/strings.h"

#include "base/text/utf8_internal.h"

namespace base {

bool IsSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

// Bytes at 0x80 and above are never trimmed, even when they belong to Unicode white space.
std::string_view TrimSpace(std::string_view text) {
  while (!text.empty() && IsSpace(text.front())) text.remove_prefix(1);
  while (!text.empty() && IsSpace(text.back())) text.remove_suffix(1);
  return text;
}

bool IsBlank(std::string_view text) { return TrimSpace(text).empty(); }

std::string LowerASCII(std::string_view text) {
  std::string lower(text);
  for (char& c : lower)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return lower;
}

std::string UpperASCII(std::string_view text) {
  std::string upper(text);
  for (char& c : upper)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return upper;
}

// Runs of white space count as a single separator, and leading or trailing runs make no empty
// words: "  a  b " gives {"a", "b"}.
std::vector<std::string> Fields(std::string_view text) {
  std::vector<std::string> words;
  std::size_t i = 0;
  while (i < text.size()) {
    if (IsSpace(text[i])) {
      ++i;
      continue;
    }
    std::size_t end = i;
    while (end < text.size() && !IsSpace(text[end])) ++end;
    words.emplace_back(text.substr(i, end - i));
    i = end;
  }
  return words;
}

std::string DropInvalidUTF8(std::string_view text) {
  std::string valid;
  valid.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    std::size_t length = internal::DecodeRune(text, i);
    // Only the first byte is dropped before decoding again, so each byte of a character cut in two
    // is removed on its own pass.
    if (length == 0) {
      ++i;
      continue;
    }
    valid.append(text.substr(i, length));
    i += length;
  }
  return valid;
}

}  // namespace base
