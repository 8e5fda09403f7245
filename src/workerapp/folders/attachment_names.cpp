/*
 * Builds local names for attached files. A name is first stripped of separators and control bytes.
 * An empty, "." or "..", or ".part" name falls back to the file id. The name is cut to 180 bytes,
 * keeping a short extension. It then gets a number prefix until its lower-cased form is unused
 * within the command.
 */
#include "workerapp/folders/attachment_names.h"

#include "base/sprintf.h"
#include "base/text/strings.h"

namespace workerapp {
namespace {

// The limit counts bytes, not characters.
constexpr std::size_t kMaxNameBytes = 180;
constexpr std::size_t kMaxExtensionBytes = 20;

bool isSegmentCharacter(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_';
}

bool endsWith(std::string_view text, std::string_view suffix) {
  return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

std::string lowerASCII(std::string_view text) {
  std::string lower(text);
  for (char& c : lower)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return lower;
}

// The trimmed name with path separators, NUL and control characters made "_".
std::string sanitizedName(std::string_view name) {
  std::string clean(base::TrimSpace(name));
  for (char& c : clean) {
    auto byte = static_cast<unsigned char>(c);
    // Bytes from 0x80 up are kept, so UTF-8 names pass through.
    if (c == '/' || c == '\\' || byte < 0x20) c = '_';
  }
  return clean;
}

// Long names keep a short extension and lose bytes from the end of the stem.
std::string shortenedName(const std::string& name) {
  if (name.size() <= kMaxNameBytes) return name;
  std::string_view extension;
  // The extension includes its dot. A 200-byte "x…x.pdf" becomes 176 stem bytes plus ".pdf", which
  // is 180. With no dot, or an extension over 20 bytes, the whole name is cut.
  if (std::size_t dot = name.rfind('.'); dot != std::string::npos)
    extension = std::string_view(name).substr(dot);
  if (extension.size() > kMaxExtensionBytes) extension = {};
  std::string_view stem = std::string_view(name).substr(0, name.size() - extension.size());
  std::string shortened(cutAtCharacter(stem, kMaxNameBytes - extension.size()));
  shortened += extension;
  return shortened;
}

}  // namespace

std::string attachmentPathSegment(std::string_view text) {
  std::string segment(text);
  for (char& c : segment)
    if (!isSegmentCharacter(c)) c = '_';
  if (segment.empty()) return "_";
  return segment;
}

std::string_view cutAtCharacter(std::string_view text, std::size_t limit) {
  if (text.size() <= limit) return text;
  std::size_t end = limit;
  // Back up over continuation bytes (10xxxxxx) to the start of the cut character.
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  return text.substr(0, end);
}

std::string attachmentFileName(const workercore::Attachment& attachment, std::size_t index,
                               std::set<std::string>& used) {
  std::string name = sanitizedName(attachment.Name);
  // The ".part" check is case-sensitive.
  if (name.empty() || name == "." || name == ".." || endsWith(name, ".part"))
    name = attachmentPathSegment(attachment.FileID);
  name = shortenedName(name);
  std::string candidate = name;
  // Numbers start at index+1. Two "a.txt" files at indexes 0 and 1 give "a.txt" and then
  // "2-a.txt", or "3-a.txt" when that is taken too.
  for (std::size_t number = index + 1; used.count(lowerASCII(candidate)) != 0; ++number)
    candidate = base::Sprintf("%d-%s", number, name);
  used.insert(lowerASCII(candidate));
  return candidate;
}

}  // namespace workerapp
