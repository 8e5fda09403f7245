// Paths an agent writes with a leading "~", as a shell would expand them.
#pragma once

#include <string>
#include <string_view>

namespace mcpserve {

// "~" alone becomes the user's home folder and a leading "~/" is replaced by it; any
// other path, and every path while $HOME is unset or empty, is returned unchanged.
std::string expandUserOnly(std::string_view path);

}  // namespace mcpserve
