// Starting a child program as the leader of its own session and process group, with
// default signal dispositions, an empty signal mask and only descriptors 0-2 open.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace base {

// Returned (wrapped) when the program cannot be found: not on PATH, or a path that
// does not exist. Its text is "executable file not found in $PATH".
extern const Error ErrProgramNotFound;

struct SpawnRequest {
  // Argv[0] names the program: a name without '/' is looked up on this process's
  // PATH (see LookPath); a path with '/' is used as given (relative to Dir).
  std::vector<std::string> Argv;
  // The child's whole environment as "NAME=value"; absent: this process's.
  std::optional<std::vector<std::string>> Env;
  // The child's working directory; empty: this process's.
  std::string Dir;
  // Descriptors that become the child's 0, 1 and 2; -1 gives /dev/null. They stay
  // owned by the caller (close your copies of pipe ends after Spawn returns).
  int Stdin = -1;
  int Stdout = -1;
  int Stderr = -1;
};

// Starts the child and returns its pid, which is also its process group and session
// id. The caller owns the child and must reap it with waitpid(pid, ...); nothing
// else in this process waits for it. The start is announced (AnnounceChildStart).
// Does not block beyond the exec itself.
// Failures: an empty Argv, a Dir that is not a directory ("chdir DIR: ..."), a
// program that is not found (recognised as ErrProgramNotFound), or posix_spawn's
// own failure ("fork/exec PATH: ...", an OSError). Safe from any thread.
Result<pid_t> Spawn(const SpawnRequest& request);

// The path of an executable regular file named `name` in the PATH directories.
// Relative PATH entries (including empty ones, meaning ".") are skipped, so a
// program is never picked up from whatever the current directory happens to be.
// A name containing '/' is returned unchanged. Not found: a failure reading
// `exec: "name": executable file not found in $PATH`, recognised as
// ErrProgramNotFound.
Result<std::string> LookPath(std::string_view name);

}  // namespace base
