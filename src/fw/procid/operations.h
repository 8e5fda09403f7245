// The platform operations procid goes through, so tests can feed canned ps output
// and signal outcomes. Replace them at start-up or around a test, never while a
// procid call may be running.
#pragma once

#include <functional>
#include <string>

#include "base/result.h"

namespace base {
class Context;
}

namespace procid {

struct Operations {
  // Sends sig to pid; a failure keeps its errno (base::IsErrno).
  std::function<base::Error(int pid, int sig)> Kill{};
  // The standard output of `ps -A -o pid=,ppid=,pgid=,stat=,lstart=` run within ctx; a
  // failed run, a non-zero exit and oversized output are failures.
  std::function<base::Result<std::string>(const base::Context& ctx)> ProcessTable{};
  // The standard output of `ps -o lstart= -p PID` run within ctx, failing as above.
  std::function<base::Result<std::string>(const base::Context& ctx, int pid)> StartTimeQuery{};
};

// The platform's operations.
Operations DefaultOperations();

// The process-wide slots, holding DefaultOperations() until replaced.
Operations& Ops();

}  // namespace procid
