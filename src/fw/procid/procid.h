// Process identities: the process table and the start time of one process, in the
// one text form every record of the worker stores ("ps:" and the lstart words).
#pragma once

#include <string>
#include <vector>

#include "base/result.h"

namespace base {
class Context;
}

namespace procid {

// One row of the process table.
struct Process {
  int PID = 0;
  int ParentPID = 0;
  int GroupID = 0;          // The process-group id.
  std::string State{};      // The ps state column as printed ("S", "Ss+", "Z", ...).
  std::string StartTime{};  // "ps:" and the lstart words joined by single blanks.
  // False for a row that could not be read: fewer than five words, or a pid, parent
  // pid or group id that is no integer within int (a process being reaped prints its
  // group as 4294967295). Such a row keeps only its pid, when that reads (else 0).
  bool Readable = true;
  bool operator==(const Process&) const = default;
};

// "procid: process is not live": the process does not exist (any more).
extern const base::Error ErrProcessNotLive;

// The whole process table in the order ps prints it, read with one ps run bounded by
// 2 s within ctx; that ps run is in it, as a child of ours leading its own process
// group (base::exec::ChildWatch tells such short commands apart). Fails with "read process table:
// %w" when ps fails. A row that cannot be read is in the table unreadable (see Process::Readable),
// so one odd process elsewhere on the machine fails nothing, and a caller can still tell that a
// row it might own was there. Blocks for the ps run; safe from any thread.
base::Result<std::vector<Process>> Processes(const base::Context& ctx);

// The start time text of pid: ctx's failure when it has ended already, "invalid pid
// %d" below 1, ErrProcessNotLive when signal 0 finds no such process (a process of
// another user counts as live), the ps failure unchanged, and "missing process start
// time for pid %d" when ps prints nothing. Blocks for one ps run bounded by 2 s.
base::Result<std::string> StartTime(const base::Context& ctx, int pid);

}  // namespace procid
