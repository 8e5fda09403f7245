// The `mcp-serve` subcommand: the MCP tool server on standard input and output, with the
// backend and account of the local configuration.
#pragma once

#include "base/concurrency/context.h"
#include "base/error.h"
#include "mcpserve/protocol/stream.h"

namespace cmd {

// Loads the configuration, builds the backend handler for the current directory and
// serves until end of input (or the first frame after ctx ends). Fails with the
// configuration's, the handler's or the server's construction failure, or with a read
// failure of the input (an oversized frame included).
base::Error runMCPServe(const base::Context& ctx, mcpserve::Input& input, mcpserve::Output& output,
                        mcpserve::Output& diagnostics);

// runMCPServe on the process's standard streams, under a context that an interrupt or
// terminate signal ends.
base::Error mcpServe();

}  // namespace cmd
