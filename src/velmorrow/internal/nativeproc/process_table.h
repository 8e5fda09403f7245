// The process table seam: every question about other processes goes through one
// `ps` runner, so tests can make identities unknown, mismatched or unlistable.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "base/result.h"

namespace velmorrow::internal::nativeproc {

// What one `ps` run printed and how it ended.
struct PsOutput {
  int ExitCode = 0;  // -1 when ps was ended by a signal.
  std::string Stdout;
  std::string Stderr;
};

class ProcessTable {
 public:
  virtual ~ProcessTable() = default;
  // Runs `ps` with args (without the program name). A failure means ps could not
  // be run or did not finish; an unsuccessful exit is reported in PsOutput.
  // Blocks for one ps run; safe from any thread.
  virtual base::Result<PsOutput> RunPs(const std::vector<std::string>& args) = 0;
};

// The system's `ps`, found on the worker's search path, each run bounded by a
// generous deadline so a wedged process table cannot hang a stop.
std::shared_ptr<ProcessTable> PsProcessTable();

#if defined(__linux__)
// The three forms the member table asks ("-o lstart= -p PID", "-o stat= -p PID",
// "-eo pid=,pgid=,sid=") answered from /proc with the bytes ps prints, without the
// cost of starting ps; a thread id is no process, as for ps. Any other form fails.
std::shared_ptr<ProcessTable> ProcFsProcessTable();
#endif

// The table used when none is given: /proc where there is one, else ps.
std::shared_ptr<ProcessTable> SystemProcessTable();

}  // namespace velmorrow::internal::nativeproc
