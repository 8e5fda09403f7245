// The process's own environment as a list, for callers that add to it before
// handing it to a child.
#pragma once

#include <string>
#include <vector>

namespace base {

// Every NAME=value entry of this process's environment, in order. Not safe while
// another thread changes the environment (setenv, putenv).
std::vector<std::string> ProcessEnvironment();

}  // namespace base
