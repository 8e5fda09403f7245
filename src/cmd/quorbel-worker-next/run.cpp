/*
 * Runs one subcommand chosen by the first argument and returns its error unchanged. The one
 * exception is reconcile-update-journal, whose error first passes through withoutFence. Every
 * subcommand except "run" must be the only argument; "run" gives all later arguments to runWorker
 * as its flags.
 */
#include "cmd/quorbel-worker-next/run.h"

#include <unistd.h>

#include <cstdio>

#include "base/error.h"
#include "cmd/quorbel-worker-next/codex_baseline.h"
#include "cmd/quorbel-worker-next/config/codex_command.h"
#include "cmd/quorbel-worker-next/config/usage_error.h"
#include "cmd/quorbel-worker-next/config/version.h"
#include "cmd/quorbel-worker-next/exits/exit_code.h"
#include "cmd/quorbel-worker-next/mcp_serve.h"
#include "cmd/quorbel-worker-next/reconcile_update_journal.h"
#include "cmd/quorbel-worker-next/run_worker.h"

namespace cmd {

base::Error run(const std::vector<std::string>& arguments) {
  // An empty argument list gives an empty first word, which names no subcommand and so ends in the
  // usage failure.
  const std::string first = arguments.empty() ? std::string() : arguments[0];
  const bool alone = arguments.size() == 1;
  // "version" followed by anything is not alone, so it falls through to the plain usage failure
  // rather than a usageError.
  if ((first == "version" || first == "--version") && alone) {
    std::printf("%s\n", kVersion);
    return nullptr;
  }
  if (first == "mcp-serve") {
    if (!alone) return NewUsageError("mcp-serve takes no arguments");
    return mcpServe();
  }
  if (first == "codex-baseline") {
    if (!alone) return NewUsageError("codex-baseline takes no arguments");
    return runCodexBaseline(codexCommand(), STDOUT_FILENO);
  }
  if (first == "reconcile-update-journal") {
    if (!alone) return NewUsageError("reconcile-update-journal takes no arguments");
    return withoutFence(reconcileUpdateJournal(STDIN_FILENO, STDOUT_FILENO));
  }
  if (first == "run") return runWorker({arguments.begin() + 1, arguments.end()});
  return base::New(
      "usage: quorbel-worker {run|mcp-serve|codex-baseline|reconcile-update-journal|version}");
}

}  // namespace cmd
