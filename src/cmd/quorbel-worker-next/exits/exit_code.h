// The process's exit code for the failure that ended it, with the line that reports
// the failure and, for the three fenced kinds, the exit record the Manager reads.
#pragma once

#include "base/error.h"

namespace cmd {

class exitRecorder;

inline constexpr int kExitSuccess = 0;
inline constexpr int kExitFailure = 1;
inline constexpr int kExitUsage = 2;
// The account's authentication is gone, the backend refused this worker's
// connection, or another worker occupies the machine: the Manager must not simply
// restart the worker.
inline constexpr int kExitFenced = 78;

// The same failure, marked so that exitCodeFor never fences it: a usageError in it
// still gives 2, anything else 1, and no exit record is written. For subcommands that
// run beside a worker rather than as one, whose backend refusals say nothing about
// the worker's own authentication. Null stays null.
base::Error withoutFence(base::Error failure);

// 0 for no failure. Otherwise prints "quorbel-worker: <failure>" as a plain line on
// standard error, then, taking the first that applies: a usageError anywhere in the
// chain gives 2; a failure marked by withoutFence gives 1; lost authentication, an admission
// rejection or an occupied machine writes its exit record (a failed write is reported on its own
// line) and gives 78; anything else gives 1.
int exitCodeFor(const base::Error& failure, const exitRecorder& recorder);

}  // namespace cmd
