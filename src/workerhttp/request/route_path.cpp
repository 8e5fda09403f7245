/*
 * Builds a route path by consuming one identifier for each "{}" in the pattern, left to right.
 */
#include "workerhttp/request/route_path.h"

#include "base/sprintf.h"
#include "base/text/url_escape.h"

namespace workerhttp {

base::Result<std::string> RoutePath(std::string_view pattern,
                                    std::initializer_list<std::string_view> ids) {
  std::string path;
  const std::string_view* next = ids.begin();
  // at is the first unread byte of the pattern. For "/a/{}/b" with {"x"}: the hole is at 3, so
  // "/a/" and then the escaped "x" are appended, and at becomes 5. No hole is left, so "/b" is
  // appended.
  for (std::size_t at = 0;;) {
    std::size_t hole = pattern.find("{}", at);
    if (hole == std::string_view::npos) {
      path.append(pattern.substr(at));
      break;
    }
    if (next == ids.end())
      return base::Fail(base::Errorf("route %q: fewer identifiers than placeholders", pattern));
    path.append(pattern.substr(at, hole - at));
    path.append(TRY(base::EscapePathSegment(*next++)));
    at = hole + 2;
  }
  // Checked only once every placeholder is filled, so this catches leftover identifiers.
  if (next != ids.end())
    return base::Fail(base::Errorf("route %q: more identifiers than placeholders", pattern));
  return path;
}

}  // namespace workerhttp
