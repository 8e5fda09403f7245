#include "cmd/quorbel-worker-next/run.h"

#include <cstdio>

#include "base/error.h"
#include "cmd/quorbel-worker-next/mcp_serve.h"
#include "cmd/quorbel-worker-next/usage_error.h"
#include "cmd/quorbel-worker-next/version.h"

namespace cmd {

base::Error run(const std::vector<std::string>& arguments) {
  if (arguments.size() == 1 && (arguments[0] == "version" || arguments[0] == "--version")) {
    std::printf("%s\n", kVersion);
    return nullptr;
  }
  if (!arguments.empty() && arguments[0] == "mcp-serve") {
    if (arguments.size() > 1) return NewUsageError("mcp-serve takes no arguments");
    return mcpServe();
  }
  return base::New(
      "usage: quorbel-worker {run|mcp-serve|codex-baseline|reconcile-update-journal|version}");
}

}  // namespace cmd
