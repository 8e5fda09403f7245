// The MCP server over standard input and output with the real catalogue and a trivial
// in-process handler, for whole-process measurements (see mcp_serve_bench.py).
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "base/log.h"
#include "base/signals.h"
#include "mcpserve/server.h"

namespace {

// Answers every tool at once with a small object, so the figures are the server's own.
class EchoHandler final : public mcpserve::Handler {
 public:
  base::Result<mcpserve::ToolResult> Invoke(const base::Context&, const mcpserve::Operation& name,
                                            std::string_view arguments) override {
    return mcpserve::ToolResult::Value(
        nlohmann::json{{"ok", true}, {"tool", name}, {"argument_bytes", arguments.size()}});
  }
};

}  // namespace

int main() {
  base::IgnoreSIGPIPE();
  mcpserve::FdInput input(STDIN_FILENO);
  mcpserve::FdOutput output(STDOUT_FILENO);
  mcpserve::LogOutput diagnostics;
  EchoHandler handler;
  auto server = mcpserve::New(&input, &output, &diagnostics, &handler, 0, 0);
  if (!server) {
    base::LogPlain("%s", server.error());
    return 1;
  }
  if (base::Error err = (*server)->Serve(base::Context::Background())) {
    base::LogPlain("%s", err);
    return 1;
  }
  return 0;
}
