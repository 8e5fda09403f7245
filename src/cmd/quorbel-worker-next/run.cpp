#include "cmd/quorbel-worker-next/run.h"

#include <cstdio>

#include "base/error.h"
#include "cmd/quorbel-worker-next/version.h"

namespace cmd {

base::Error run(const std::vector<std::string>& arguments) {
  if (arguments.size() == 1 && (arguments[0] == "version" || arguments[0] == "--version")) {
    std::printf("%s\n", kVersion);
    return nullptr;
  }
  return base::New(
      "usage: quorbel-worker {run|mcp-serve|codex-baseline|reconcile-update-journal|version}");
}

}  // namespace cmd
