/*
 * Set records each variable's value before changing it, and the destructor replays those records
 * newest first, so a name set twice ends at its value from before the first Set.
 */
#include "support/scoped_env.h"

#include <cstdlib>

namespace testsupport {
namespace {

void setOrUnset(const std::string& name, const std::optional<std::string>& value) {
  if (value) {
    ::setenv(name.c_str(), value->c_str(), 1);
    return;
  }
  ::unsetenv(name.c_str());
}

}  // namespace

ScopedEnv::~ScopedEnv() {
  for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) setOrUnset(it->first, it->second);
}

ScopedEnv& ScopedEnv::Set(const std::string& name, std::optional<std::string> value) {
  const char* old = std::getenv(name.c_str());
  saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
  setOrUnset(name, value);
  return *this;
}

}  // namespace testsupport
