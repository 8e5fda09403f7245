/*
 * Builds the escaped storage paths the adapter sends, and takes the last name back out of one.
 */
#include "mcpserve/storage/storage_path.h"

#include <algorithm>

#include "base/text/strings.h"
#include "base/text/url_escape.h"

namespace mcpserve {

base::Result<std::string> storagePath(std::string_view p, std::string_view fallback) {
  std::string slashed(p);
  std::replace(slashed.begin(), slashed.end(), '\\', '/');
  std::string trimmed(base::TrimSpace(slashed));
  // A blank p with fallback "a.txt" becomes "/a.txt".
  if (trimmed.empty()) trimmed = "/" + std::string(fallback);
  std::string path;
  std::string_view rest = trimmed;
  while (!rest.empty()) {
    std::size_t slash = rest.find('/');
    std::string_view segment = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
    // Repeated, leading and trailing slashes give empty segments: "//x//y/" yields "/x/y".
    if (segment.empty()) continue;
    if (segment == "." || segment == "..")
      return base::Fail(base::New("storage path cannot contain . or .. segments"));
    path += "/" + base::PathEscape(segment);
  }
  return path.empty() ? "/" : path;
}

base::Result<std::string> storageBaseName(std::string_view escapedPath) {
  // With no slash, rfind gives npos and npos + 1 wraps to 0, so the whole text is unescaped; for
  // "/" nothing follows the slash.
  return base::PathUnescape(escapedPath.substr(escapedPath.rfind('/') + 1));
}

}  // namespace mcpserve
