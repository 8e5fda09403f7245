/*
 * Builds a sentinel reading "<prefix>: <text>".
 */
#include "base/sentinel.h"

#include <string>

namespace base {

Error SentinelPrefix::operator()(std::string_view text) const {
  std::string full(prefix_);
  full += ": ";
  full += text;
  return Sentinel(std::move(full));
}

}  // namespace base
