// Which journal save carries the last change to each session's queued events, so that
// a batch waits before it leaves for the save that holds its own events, not for the
// session's newest one: behind a flood, the group appended after a batch was sealed is
// still being written when that batch may already go.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace workerhttp {

// Changes are told by queue Sequence: a change from Sequence `from` on may touch any
// of the session's events numbered from there (appends add the newest; a seal takes
// the open run from its first event; a renumbering or a promotion tells 0, all of
// them). Not safe for concurrent use: the client keeps it under its general lock.
class eventChangeSaves {
 public:
  // The session's events from Sequence `from` on changed, and save `save` carries the
  // change. What saves up to `savedThrough` (the last that succeeded) carried holds
  // nothing back any more and is forgotten.
  void Changed(const std::string& sessionID, std::uint64_t from, std::uint64_t save,
               std::uint64_t savedThrough);
  // The save that carries the last change to any of the session's events up to
  // Sequence `through`; 0 when none is remembered (all of them are on disk).
  std::uint64_t SaveFor(const std::string& sessionID, std::uint64_t through) const;
  void Forget(const std::string& sessionID);

 private:
  struct change {
    std::uint64_t from = 0;
    std::uint64_t save = 0;
  };
  // In the order told, so saves ascend; none covers another's range with an older save.
  std::map<std::string, std::vector<change>, std::less<>> changes_;
};

}  // namespace workerhttp
