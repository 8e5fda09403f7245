// Process identities: a process id together with the start time the process
// table prints for it, so a reused id is never mistaken for the process we knew.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "base/result.h"

namespace velmorrow::internal::nativeproc {

class ProcessTable;

struct Identity {
  int PID = 0;
  std::string StartTime;  // "ps:" followed by the trimmed start time.
  bool operator==(const Identity&) const = default;
};

// The failure of a capture whose process no longer exists.
extern const base::Error errProcessGone;

// An identity with the first character of the process's state ('Z' for a zombie).
struct Captured {
  Identity ID;
  char State = 0;
};

// Reads the identity of pid through two ps runs. Fails with errProcessGone when
// the process does not exist; other failures are returned unchanged.
base::Result<Captured> posixIdentity(ProcessTable& table, int pid);

enum class Match { Match, Mismatch, Unknown };
// Whether the process recorded as `recorded` still runs as that same process.
Match matchIdentity(ProcessTable& table, const Identity& recorded);
const char* MatchText(Match match);  // "match", "mismatch" or "unknown".

// The process ids that the table lists in group groupID of session sessionID
// (lines "pid pgid sid"; any other line is ignored). Fails with the ps failure.
base::Result<std::vector<int>> listGroup(ProcessTable& table, pid_t groupID, pid_t sessionID);

}  // namespace velmorrow::internal::nativeproc
