// Request paths with identifiers in them, escaped so that an identifier can never
// change which route a path names.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>

#include "base/result.h"

namespace workerhttp {

// The pattern with each "{}" replaced by the next identifier, escaped as one path
// segment (base::EscapePathSegment): "/worker/sessions/{}/events" with {"s 1"} gives
// "/worker/sessions/s%201/events". An identifier that is empty, "." or ".." is
// refused, since the request URL's path is cleaned and such a segment would name
// another endpoint; so is a count of identifiers that does not match the pattern.
base::Result<std::string> RoutePath(std::string_view pattern,
                                    std::initializer_list<std::string_view> ids);

}  // namespace workerhttp
