// This server's table in a TOML agent configuration (grok's ~/.grok/config.toml),
// rewritten line by line so the user's own lines, comments and other servers stay as
// they were.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace mcpserve {

// "[", each value double-quoted with Go-style escapes, separated by ", ", "]".
std::string quoteStringSlice(const std::vector<std::string>& values);

// Drops the table [mcp_servers.<name>] and its sub-tables ([mcp_servers.<name>.env] and
// the like), each with its lines up to the next other header, and the trailing blank
// lines; appends the table anew (command, args, enabled = true, and env when given) and
// writes the file 0600 through the link-refusing writer. An existing file that is not
// valid TOML is refused ("parse TOML config <path>: ..."), and so is a result that would
// not be ("write TOML config <path>: ...": a value TOML cannot hold, or this server defined
// elsewhere in another form), leaving the file as it was.
base::Error writeMCPToml(std::string_view path, std::string_view name, std::string_view command,
                         const std::vector<std::string>& arguments,
                         const std::map<std::string, std::string>& environment);

}  // namespace mcpserve
