/*
 * Picks the probe interpreter, stamps the probe time and runs one child under a context narrowed
 * to a deadline.
 */
#include "nativeagent/probe_runtime.h"

#include <cstdlib>

#include "base/text/strings.h"
#include "base/text/time.h"
#include "nativeagent/environment.h"

namespace nativeagent {

std::string pythonInterpreter() {
  const char* configured = std::getenv("QUORBEL_RUNTIME_PYTHON");
  // An unset variable and a blank one both give python3.
  std::string_view trimmed = base::TrimSpace(configured != nullptr ? configured : "");
  return trimmed.empty() ? "python3" : std::string(trimmed);
}

std::string probeTimestamp() { return base::FormatRFC3339(std::chrono::system_clock::now()); }

base::Result<base::exec::Output> runProbe(const base::Context& ctx, base::exec::Command command,
                                          std::chrono::seconds deadline) {
  // An environment set by the caller is kept; only an unset one gets the filtered worker
  // environment.
  if (!command.Env) command.Env = filteredWorkerEnvironment();
  auto [probeCtx, cancel] = base::Scoped(base::WithTimeout(ctx, deadline));
  base::Result<base::exec::Output> out = base::exec::Run(probeCtx, command);
  // Tested first: a child cut short may also have failed in other ways.
  if (base::Error ended = probeCtx.Err()) return base::Fail(ended);
  return out;
}

}  // namespace nativeagent
