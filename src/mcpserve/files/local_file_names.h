// The names the local catalogue adapters give files: a path an agent wrote, a display
// name, and a file name made safe for one folder level.
#pragma once

#include <string>
#include <string_view>

namespace mcpserve {

// `p` trimmed, a leading "~" expanded (expandUserOnly), joined to `base` unless it begins
// with "/", and cleaned; `base` (cleaned) when `p` is blank.
std::string localPath(std::string_view base, std::string_view p);

// The last element of `name` cleaned (untrimmed), or the last element of `fallback` when
// `name` is blank or that element is "." or "/".
std::string displayFileName(std::string_view name, std::string_view fallback);

// Each run of characters outside A-Z, a-z, 0-9, ".", "_" and "-" replaced by one "_",
// then leading and trailing "." and "_" stripped; "task" when nothing is left. The result
// is one plain folder name: never empty, ".", ".." or holding "/".
std::string safeFileComponent(std::string_view s);

}  // namespace mcpserve
