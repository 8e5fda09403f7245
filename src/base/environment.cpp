/*
 * Copies each entry of the C global environ into a string, up to its null terminator.
 */
#include "base/environment.h"

extern char** environ;

namespace base {

std::vector<std::string> ProcessEnvironment() {
  std::vector<std::string> entries;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry)
    entries.emplace_back(*entry);
  return entries;
}

}  // namespace base
