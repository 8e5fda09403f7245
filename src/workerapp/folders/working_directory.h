// Choosing and preparing the folder an agent runs in: it must lie inside one of the
// worker's allowed roots, and a per-session temporary folder inside the worker's own
// private "sessions" folder.
#pragma once

#include <string>
#include <vector>

#include "base/result.h"
#include "workercore/command.h"

namespace workerapp {

// True when path lies inside root or is root itself, compared lexically after
// cleaning both; no symbolic link is resolved.
bool pathWithin(const std::string& root, const std::string& path);

// The temporary sessions folder: temporaryDirectory/quorbel/sessions.
std::string temporarySessionsFolder(const std::string& temporaryDirectory);

// Where a command's working folder may lie and where "dir" defaults to.
struct workingDirectoryRoots {
  std::string Root;                      // The worker's root; the default folder.
  std::vector<std::string> Directories;  // The allowed roots; [Root] when empty.
  std::string TemporaryDirectory;        // $TMPDIR or "/tmp".
};

// The absolute working folder for the command, created when missing (0700 for a
// temporary folder, 0755 otherwise); an existing folder keeps its mode. For a
// temporary folder the worker's "quorbel" and "sessions" folders under the temporary
// directory are first made sure to be the user's own, private and not links.
base::Result<std::string> prepareWorkingDirectory(const workercore::Command& command,
                                                  const workingDirectoryRoots& roots);

}  // namespace workerapp
