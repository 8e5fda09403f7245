// The checks on a stopped worker's state files before another process opens them: each
// must be a canonical, owner-private regular file directly in the Manager's private
// state directory, reached through no link, and no two may be the same file.
#pragma once

#include <string>
#include <vector>

#include "base/result.h"

namespace workerhttp {

struct stoppedSourcePath {
  std::string Name{};  // Put into the failure texts: "identity", "journal", ...
  std::string Path{};
  bool Required = false;  // False: a missing file is accepted.
  bool Missing = false;   // Set by the check for an optional file that is not there.
};

struct stoppedSourcePaths {
  std::string StateDir{};
  std::vector<stoppedSourcePath> Entries{};
};

// Checks the state directory, then each entry in order, then that no two entries
// overlap. Failures: "stopped Worker Manager state directory must be canonical and
// absolute", "... must be a real private directory", "... is aliased", and per entry
// "stopped Worker %s path must be a canonical file in its Manager state directory",
// "stopped Worker %s parent directory is not a real directory", "stopped Worker %s must
// be an owner-private regular file", "stopped Worker %s path is aliased"; then
// "stopped Worker source state paths overlap". Blocks on file metadata reads.
base::Result<stoppedSourcePaths> validateStoppedSourcePaths(std::string stateDir,
                                                            std::vector<stoppedSourcePath> entries);

}  // namespace workerhttp
