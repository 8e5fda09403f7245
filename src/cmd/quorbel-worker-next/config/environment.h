// Reading the process environment: the variables the entry point takes exactly as set
// and those it takes trimmed with a default, and the user's home folder.
#pragma once

#include <string>
#include <string_view>

#include "base/result.h"

namespace cmd {

// The variable exactly as set; empty when unset.
std::string exactEnv(const char* name);

// The variable with leading and trailing white space removed, or `fallback` when that
// leaves it empty (unset included).
std::string env(const char* name, std::string_view fallback);

// $HOME when set, else the password database's entry for this user; fails when
// neither names a folder.
base::Result<std::string> userHomeDir();

}  // namespace cmd
