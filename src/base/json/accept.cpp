/*
 * Checks a buffer against nlohmann's JSON grammar after first refusing any NUL byte; a thrown
 * exception also means refusal.
 */
#include "base/json/accept.h"

#include <exception>

#include <nlohmann/json.hpp>

namespace base::json::internal {

bool HasNul(std::string_view text) { return text.find('\0') != std::string_view::npos; }

bool Accept(std::string_view text) {
  if (HasNul(text)) return false;
  try {
    return nlohmann::json::accept(text.begin(), text.end());
  } catch (const std::exception&) {
    return false;
  }
}

}  // namespace base::json::internal
