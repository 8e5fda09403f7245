// The media type of a file, told by its name's extension.
#pragma once

#include <string>
#include <string_view>

namespace mcpserve {

// The media type registered for the extension of `name` (from the last "." of its last
// path element; matched exactly, then in lower case), else `fallback`. Text types carry
// their charset ("text/html; charset=utf-8").
std::string fileMIME(std::string_view name, std::string_view fallback);

}  // namespace mcpserve
