/*
 * Looks up the first header whose name matches without regard to case.
 */
#include "base/http/request.h"

#include "base/http/header_rules.h"

namespace base::http {

std::optional<std::string_view> FindHeader(const HeaderList& headers, std::string_view name) {
  for (const Header& header : headers) {
    // The returned view borrows from `headers`.
    if (internal::EqualFold(header.Name, name)) return header.Value;
  }
  return std::nullopt;
}

}  // namespace base::http
