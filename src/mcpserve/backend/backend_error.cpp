/*
 * Builds the text of a backendError from its method, path, status and body, and reads a
 * Retry-After value as positive finite seconds, giving 0 for anything else.
 */
#include "mcpserve/backend/backend_error.h"

#include <charconv>
#include <cmath>

#include "base/sprintf.h"
#include "base/text/strings.h"

namespace mcpserve {

const base::Error ErrUnexpectedRedirect = base::Sentinel("unexpected redirect");

std::string backendError::message() const {
  if (Body.empty()) return base::Sprintf("%s %s -> %d", Method, Path, Status);
  return base::Sprintf("%s %s -> %d: %s", Method, Path, Status, Body);
}

double retryAfterSeconds(std::string_view value) {
  value = base::TrimSpace(value);
  if (value.starts_with('+')) value.remove_prefix(1);
  double seconds = 0;
  auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), seconds);
  // The whole trimmed text must be a number: "+2.5" gives 2.5, while "12s" stops before "s" and
  // gives 0.
  if (ec != std::errc() || end != value.data() + value.size()) return 0;
  // A wait without end is no answer a caller can act on.
  if (!std::isfinite(seconds) || seconds <= 0) return 0;
  return seconds;
}

}  // namespace mcpserve
