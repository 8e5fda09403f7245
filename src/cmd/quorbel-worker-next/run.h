// The executable's subcommands: chooses one from the command line and runs it.
#pragma once

#include <string>
#include <vector>

#include "base/error.h"

namespace cmd {

// Runs the subcommand named by `arguments` (the process arguments after the program
// name): "version" (or "--version") alone prints the version; "mcp-serve",
// "codex-baseline" and "reconcile-update-journal" take no further argument (else a
// usageError), the last one's failures never fenced; "run" takes its flags. Anything else fails
// with the usage text, which is no usageError.
base::Error run(const std::vector<std::string>& arguments);

}  // namespace cmd
