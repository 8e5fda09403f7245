/*
 * Environment and home-directory lookups: exactEnv reads a variable as it is set, env trims it and
 * substitutes a fallback, and userHomeDir tries HOME before the password database.
 */
#include "cmd/quorbel-worker-next/config/environment.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>

#include "base/text/strings.h"

namespace cmd {

std::string exactEnv(const char* name) {
  const char* value = std::getenv(name);
  // An unset variable and one set to "" both give "".
  return value == nullptr ? std::string() : std::string(value);
}

std::string env(const char* name, std::string_view fallback) {
  // A value of only blanks counts as unset and gives the fallback.
  std::string value(base::TrimSpace(exactEnv(name)));
  return value.empty() ? std::string(fallback) : value;
}

base::Result<std::string> userHomeDir() {
  std::string home = exactEnv("HOME");
  if (!home.empty()) return home;
  // An empty or unset HOME falls back to the password entry of the real user ID.
  if (const passwd* entry = ::getpwuid(::getuid()); entry != nullptr && entry->pw_dir != nullptr)
    return std::string(entry->pw_dir);
  return base::Fail(base::New("user home directory is unknown"));
}

}  // namespace cmd
