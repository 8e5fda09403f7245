// The member table of one owned process group: every process known to belong to
// it, each signalled by its own id and only while its identity still matches.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/result.h"
#include "velmorrow/internal/nativeproc/identity.h"

namespace velmorrow::internal::nativeproc {

class ProcessTable;

// The steps of a stop: interrupt, terminate, kill.
enum class StopStep { Interrupt = 1, Terminate = 2, Kill = 3 };

// Safe from any thread. Every operation runs ps (see ProcessTable) and so blocks
// for a few milliseconds per process asked about; memberMu is never held across
// those runs except in Snapshot(only matching), as the lock order allows.
class MemberTable {
 public:
  // The leader is a member from the start; groupID is the group read at start.
  MemberTable(std::shared_ptr<ProcessTable> table, Identity leader, pid_t groupID);
  MemberTable(const MemberTable&) = delete;
  MemberTable& operator=(const MemberTable&) = delete;

  const Identity& Leader() const { return leader_; }
  ProcessTable& Table() const { return *table_; }

  // Adds the group's current members. A leader whose identity cannot be read gives
  // ErrIdentityUnknown; a leader that is gone (reaped or reused; an unreaped zombie
  // still holds the group) gives ErrIdentityMismatch when strict and changes
  // nothing otherwise; an unlistable table gives the enumerate failure.
  base::Error Refresh(bool strict);
  // The recorded identities, restricted to those that still match when asked.
  std::vector<Identity> Snapshot(bool onlyMatching);
  // True at the first member that still matches; members that no longer match are
  // forgotten. ErrIdentityUnknown when a member cannot be checked.
  base::Result<bool> Alive();
  // Whether no member is alive even after one more refresh: a member may have
  // started a child in the group and exited since the table was last read.
  base::Result<bool> Gone();
  // Signals every member that still matches, each by its own id. With the leader
  // check, a leader that cannot be read gives ErrIdentityUnknown and a gone leader
  // gives ErrIdentityMismatch when no member is recorded at all.
  base::Error SignalKnown(StopStep step, bool leaderCheck);
  // Polls until no member is alive (true) or the time-out passes (one last check).
  base::Result<bool> WaitGone(std::chrono::nanoseconds timeout, std::chrono::nanoseconds poll);
  // Whether a member other than the leader is recorded, alive or not; runs no ps.
  bool OthersRecorded();
  // Whether any live process other than the leader is in the group now, read from
  // the process table without touching the members. An unlistable table counts as
  // none: the caller only uses this to decide how long to keep reading output.
  bool OthersInGroup() const;

 private:
  Match leaderHoldsGroup();
  // Refresh without the strict flag; a leader that went in between is no failure.
  base::Error refreshLenient();
  base::Result<std::vector<Identity>> discover();
  void forget(const Identity& member);

  const std::shared_ptr<ProcessTable> table_;
  const Identity leader_;
  const pid_t groupID_;
  std::mutex memberMu_;
  std::map<std::string, Identity> members_;  // Key: decimal pid, NUL, start time.
};

// Sends the step's signal to one process after confirming its identity, through a
// process descriptor where the system has them so the id cannot be reused between
// the check and the signal. Gone or reused: ErrIdentityMismatch.
base::Error signalIdentity(ProcessTable& table, const Identity& member, StopStep step);

}  // namespace velmorrow::internal::nativeproc
