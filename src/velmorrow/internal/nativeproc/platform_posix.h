// Starting the child, with pipes or (Linux only) inside a new pseudo-terminal that
// becomes its controlling terminal, held at a gate until its starter lets it run the
// program.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

#include "base/result.h"
#include "base/system/fd.h"

namespace velmorrow::internal::nativeproc {

// A checked start request: argv, working directory and the exact environment.
struct preparedCommand {
  std::vector<std::string> Argv;
  std::string Directory;
  std::optional<std::vector<std::string>> Environment;  // Absent: the worker's own.
};

// One output source of the child and the stream name its chunks carry.
struct outputSource {
  const char* Stream;
  base::UniqueFd Fd;
};

// A child that leads its own session and group and waits at its gate, set up to run
// the program: it runs nothing of the caller's until released, and exits at once
// when the gate closes without a release (also when this process dies).
struct launchedChild {
  pid_t PID = 0;
  std::vector<outputSource> Outputs;
  // With a terminal: a second descriptor of the primary side to copy input into.
  base::UniqueFd TerminalInput;
  std::string Program;    // The program's path, as looked up.
  base::UniqueFd Gate;    // A byte written lets the child run the program.
  base::UniqueFd Report;  // Ends at a successful exec; carries a failure otherwise.
};

// Starts the child with pipes for standard output and error; stdinFd (borrowed,
// -1 for the null device) becomes its standard input. Failures wrap ErrInvalidStart
// and leave no child.
base::Result<launchedChild> launchWithPipes(const preparedCommand& command, int stdinFd);
// Starts the child on a new pseudo-terminal (Linux only; elsewhere ErrPTYUnsupported).
// Failures wrap ErrInvalidStart and leave no child.
base::Result<launchedChild> launchWithTerminal(const preparedCommand& command);
// Lets the child run the program and waits until it does. A failed exec, wrapping
// ErrInvalidStart, leaves the child reaped.
base::Error releaseChild(launchedChild& child, const preparedCommand& command);
// Closes the gate of a child never released, which so exits without running the
// program; it is left for the caller to reap.
void closeGate(launchedChild& child);
// closeGate, then reaps the child (which exits at once).
void abandonChild(launchedChild& child);
// The process group of pid.
base::Result<pid_t> readGroupID(pid_t pid);

}  // namespace velmorrow::internal::nativeproc
