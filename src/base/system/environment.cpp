/*
 * Reads the environment and machine facts straight from libc: environ is copied entry by entry,
 * HOME and TMPDIR come through getenv with an empty value counted as unset, and gethostname
 * supplies the host name.
 */
#include "base/system/environment.h"

#include <unistd.h>

#include <climits>
#include <cstdlib>

extern char** environ;

namespace base {

std::vector<std::string> ProcessEnvironment() {
  std::vector<std::string> entries;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry)
    entries.emplace_back(*entry);
  return entries;
}

Result<std::string> UserHomeDir() {
  const char* home = std::getenv("HOME");
  if (home == nullptr || *home == '\0') return Fail(New("$HOME is not defined"));
  return std::string(home);
}

std::string TemporaryDirectory() {
  const char* value = std::getenv("TMPDIR");
  if (value == nullptr || *value == '\0') return "/tmp";
  return value;
}

std::string HostName() {
  char name[HOST_NAME_MAX + 1] = {};
  // Passing one byte less than the zero-filled buffer keeps its last byte '\0', so a truncated,
  // unterminated name still ends.
  if (::gethostname(name, sizeof(name) - 1) != 0) return "";
  return name;
}

}  // namespace base
