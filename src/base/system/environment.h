// The process's own environment as a list, for callers that add to it before
// handing it to a child; and the facts of the user and machine it names.
#pragma once

#include <string>
#include <vector>

#include "base/result.h"

namespace base {

// Every NAME=value entry of this process's environment, in order. Not safe while
// another thread changes the environment (setenv, putenv).
std::vector<std::string> ProcessEnvironment();

// Go's os.UserHomeDir: $HOME, or "$HOME is not defined" when it is unset or empty.
Result<std::string> UserHomeDir();

// Go's os.TempDir: $TMPDIR, or "/tmp" when it is unset or empty. Not checked to exist.
std::string TemporaryDirectory();

// The machine's host name; "" when it cannot be read.
std::string HostName();

}  // namespace base
