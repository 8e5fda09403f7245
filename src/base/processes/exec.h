// Short commands (`ps`, `git`, probes): run to the end with bounded output, in their
// own process group, and killed with that whole group when the context ends.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "base/concurrency/context.h"
#include "base/processes/spawn.h"
#include "base/result.h"

namespace base::exec {

// The program was not found (on PATH, or at the path given); see base::LookPath.
// The same failure as base::ErrProgramNotFound, so either name recognises it.
inline const Error& ErrNotFound = ErrProgramNotFound;

struct Command {
  // Argv[0] is looked up on this process's PATH unless it contains '/'.
  std::vector<std::string> Argv;
  // The child's whole environment as "NAME=value"; absent: this process's.
  std::optional<std::vector<std::string>> Env;
  // The child's working directory; empty: this process's.
  std::string Dir;
  // Written to the child's standard input, which is then closed. Empty: /dev/null.
  std::string Stdin;
  // The most bytes kept of each output (of the one combined output with
  // CombineOutput); the rest is read, dropped and counted in Output::Cut.
  std::size_t OutputLimit = 1 << 20;
  // Standard output and standard error interleaved into Output::Stdout.
  bool CombineOutput = false;
  // How long output is still read after the child exited, for descendants that
  // keep the pipes open; then the child's process group is killed and Run returns.
  std::chrono::milliseconds WaitDelay{200};
};

struct Output {
  int ExitCode = 0;  // -1 when a signal ended the child.
  int Signal = 0;    // The signal that ended it, or 0.
  std::string Stdout;
  std::string Stderr;   // Empty with CombineOutput.
  std::size_t Cut = 0;  // Bytes read past OutputLimit and dropped, over both outputs.
  bool operator==(const Output&) const = default;
};

// Runs the command to its end and reaps it. The child leads a new session and
// process group, starts with default signal dispositions, an empty signal mask and
// only descriptors 0-2. When ctx ends first, the whole group gets SIGKILL and the
// result is ctx.Err() wrapped ("run NAME: context deadline exceeded"). A child that
// exits with any status is a success here; see ExitError. Blocks the calling thread;
// safe from any thread.
Result<Output> Run(const Context& ctx, const Command& command);

// Null for exit code 0; otherwise "exit status N" or "signal: killed", as Go words
// an *exec.ExitError.
Error ExitError(const Output& output);

}  // namespace base::exec
