// What the probes share: the product's Python interpreter, the probe time stamp and
// the run of one short child under the worker's filtered environment.
#pragma once

#include <chrono>
#include <string>

#include "base/concurrency/context.h"
#include "base/processes/exec.h"
#include "base/result.h"

namespace nativeagent {

// QUORBEL_RUNTIME_PYTHON trimmed, or "python3" when that is empty.
std::string pythonInterpreter();

// Now in UTC, whole seconds: "2026-12-13T00:31:55Z".
std::string probeTimestamp();

// Runs command (its environment the filtered worker environment unless set) under
// ctx narrowed to `deadline`, in its own process group, killed with that group when
// the deadline passes. The failure of a run that the deadline or ctx cut short is
// the context's own (deadline or cancellation), found with base::Is.
base::Result<base::exec::Output> runProbe(const base::Context& ctx, base::exec::Command command,
                                          std::chrono::seconds deadline);

}  // namespace nativeagent
