// What the soak driver reads of the processes it watches: the worker's memory, and
// whether a fake agent still runs.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <string>

namespace soak {

// A line of /proc/<pid>/status in bytes ("VmHWM", "VmRSS"); 0 when unreadable.
std::size_t MemoryOf(pid_t pid, const std::string& key);

// Whether process `pid` still runs one of the fake agents (a reused id does not count);
// a zombie left to the caller as subreaper is reaped and counts as ended.
bool AgentRuns(pid_t pid);

}  // namespace soak
