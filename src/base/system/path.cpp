/*
 * Handles paths lexically, Go style. CleanPath walks the elements between slashes once, tracking
 * how far ".." may backtrack, and JoinPath, DirPath and AbsolutePath each finish through it.
 * BasePath only trims slashes.
 */
#include "base/system/path.h"

#include <unistd.h>

#include <cerrno>
#include <climits>

#include "base/system/os_error.h"

namespace base {

std::string CleanPath(std::string_view path) {
  if (path.empty()) return ".";
  const bool rooted = path.front() == '/';
  std::string out = rooted ? "/" : "";
  // Where a ".." may no longer remove an element: after the root, or after the
  // leading ".." elements of a relative path.
  std::size_t backtrackFloor = out.size();
  std::size_t i = rooted ? 1 : 0;
  while (i < path.size()) {
    std::size_t end = path.find('/', i);
    if (end == std::string_view::npos) end = path.size();
    std::string_view element = path.substr(i, end - i);
    i = end + 1;
    if (element.empty() || element == ".") continue;
    // For "a/../../b", the first ".." cuts "a" to "" and the second becomes "..", raising the
    // floor to 2, so the result is "../b".
    if (element == "..") {
      if (out.size() > backtrackFloor) {
        std::size_t cut = out.find_last_of('/');
        // A cut below the floor is clamped: for "/a/..", the slash at 0 lies under floor 1, so out
        // shrinks to "/".
        cut = (cut == std::string::npos || cut < backtrackFloor) ? backtrackFloor : cut;
        out.resize(cut);
        continue;
      }
      // Under the root there is nothing to climb to, so "/../x" gives "/x".
      if (rooted) continue;
      if (!out.empty()) out += '/';
      out += "..";
      backtrackFloor = out.size();
      continue;
    }
    if (!out.empty() && out.back() != '/') out += '/';
    out += element;
  }
  return out.empty() ? "." : out;
}

std::string JoinPath(std::initializer_list<std::string_view> elements) {
  std::string joined;
  for (std::string_view element : elements) {
    if (element.empty()) continue;
    if (!joined.empty()) joined += '/';
    joined += element;
  }
  // When every element is empty the result is "", not the "." that CleanPath would give.
  return joined.empty() ? std::string() : CleanPath(joined);
}

std::string DirPath(std::string_view path) {
  std::size_t slash = path.find_last_of('/');
  if (slash == std::string_view::npos) return ".";
  // Keeping the slash makes "/a" give "/" rather than the "." of an empty string.
  return CleanPath(path.substr(0, slash + 1));
}

std::string BasePath(std::string_view path) {
  if (path.empty()) return ".";
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  if (path == "/") return "/";
  std::size_t slash = path.find_last_of('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

Result<std::string> AbsolutePath(std::string_view path) {
  if (!path.empty() && path.front() == '/') return CleanPath(path);
  char buffer[PATH_MAX];
  if (::getcwd(buffer, sizeof buffer) == nullptr) return Fail(ErrnoError("getwd", errno));
  return JoinPath({buffer, path});
}

}  // namespace base
