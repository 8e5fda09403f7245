// Starting the child: with pipes through base::Spawn, or on Linux inside a new
// pseudo-terminal that becomes the child's controlling terminal.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

#include "base/fd.h"
#include "base/result.h"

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

struct launchedChild {
  pid_t PID = 0;
  std::vector<outputSource> Outputs;
  // With a terminal: a second descriptor of the primary side to copy input into.
  base::UniqueFd TerminalInput;
};

// Starts the child with pipes for standard output and error; stdinFd (borrowed,
// -1 for the null device) becomes its standard input. Failures wrap ErrInvalidStart.
base::Result<launchedChild> launchWithPipes(const preparedCommand& command, int stdinFd);
// Starts the child on a new pseudo-terminal (Linux only; elsewhere ErrPTYUnsupported).
// Failures wrap ErrInvalidStart.
base::Result<launchedChild> launchWithTerminal(const preparedCommand& command);
// The process group of pid.
base::Result<pid_t> readGroupID(pid_t pid);

}  // namespace velmorrow::internal::nativeproc
