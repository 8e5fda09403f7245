/*
 * Tracks the processes of one owned group and stops them. Each member is remembered by its pid
 * plus start time and rechecked through ps before it is signalled; Alive forgets any member that
 * no longer matches. Refresh adds the members it finds by listing the leader's group and session,
 * but only while the leader still holds the group. Snapshot, Alive and Gone read the table back,
 * and SignalKnown and WaitGone build a stop step on top of them. signalIdentity opens a process
 * descriptor before the check, so the signal reaches the process that was checked.
 */
#include "velmorrow/internal/nativeproc/members.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <thread>

#include "base/sprintf.h"
#include "base/system/fd.h"
#include "base/system/os_error.h"
#include "velmorrow/internal/nativeproc/errors.h"

namespace velmorrow::internal::nativeproc {
namespace {

std::string memberKey(const Identity& member) {
  std::string key = std::to_string(member.PID);
  // The NUL keeps pid and start time apart in the key, so a reused pid with a new start time gets
  // its own entry.
  key.push_back('\0');
  return key + member.StartTime;
}

base::Error matchFailure(Match match) {
  return match == Match::Unknown ? ErrIdentityUnknown : ErrIdentityMismatch;
}

// A descriptor for pid taken before its identity is checked: a signal through it
// reaches the process that had the id then, or nothing. Empty where the system has
// no process descriptors (then the plain kill below is the best there is).
base::UniqueFd openProcess(int pid) {
  // A failed open returns -1 and sets errno, which signalIdentity inspects.
  return base::UniqueFd(static_cast<int>(syscall(SYS_pidfd_open, pid, 0)));
}

int signalProcess(int process, int sig) {
  return static_cast<int>(syscall(SYS_pidfd_send_signal, process, sig, nullptr, 0));
}

}  // namespace

base::Error signalIdentity(ProcessTable& table, const Identity& member, StopStep step) {
  int sig = 0;
  switch (step) {
    case StopStep::Interrupt:
      sig = SIGINT;
      break;
    case StopStep::Terminate:
      sig = SIGTERM;
      break;
    case StopStep::Kill:
      sig = SIGKILL;
      break;
    default:
      // Any other step value sends nothing and reports ownership unconfirmed.
      return ErrOwnershipUnconfirmed;
  }
  base::UniqueFd process = openProcess(member.PID);
  // ESRCH means no process has this id now, so the member is gone; other open failures fall back
  // to kill below.
  if (!process && errno == ESRCH) return ErrIdentityMismatch;
  if (Match match = matchIdentity(table, member); match != Match::Match) {
    return matchFailure(match);
  }
  // With a descriptor, a process that ended after the check cannot be hit through a reused id;
  // without one, kill has only the id.
  int rc = process ? signalProcess(process.Get(), sig) : kill(member.PID, sig);
  if (rc == 0) return nullptr;
  // A process that went between the check and the signal is a mismatch, like any gone member.
  if (errno == ESRCH) return ErrIdentityMismatch;
  return base::ErrnoError(base::Sprintf("signal %d", member.PID), errno);
}

MemberTable::MemberTable(std::shared_ptr<ProcessTable> table, Identity leader, pid_t groupID)
    : table_(std::move(table)), leader_(std::move(leader)), groupID_(groupID) {
  members_.emplace(memberKey(leader_), leader_);
}

// The group is still ours to list while the leader runs, and also while it is an
// unreaped zombie with its recorded start time: until it is reaped its id, and so
// the group and session ids, cannot be taken by anyone else. Members left behind
// by an exited leader are then found and stopped too.
Match MemberTable::leaderHoldsGroup() {
  base::Result<Captured> now = posixIdentity(*table_, leader_.PID);
  if (!now) return base::Is(now.error(), errProcessGone) ? Match::Mismatch : Match::Unknown;
  // Unlike matchIdentity, a zombie leader ('Z') still holds the group; only 'X' or a changed start
  // time counts as gone.
  if (now->ID.StartTime != leader_.StartTime || now->State == 'X') return Match::Mismatch;
  return Match::Match;
}

base::Result<std::vector<Identity>> MemberTable::discover() {
  if (Match match = leaderHoldsGroup(); match != Match::Match) {
    return base::Fail(matchFailure(match));
  }
  // The leader's pid serves as the session id, since the leader started its own session.
  base::Result<std::vector<int>> pids = listGroup(*table_, groupID_, leader_.PID);
  if (!pids) {
    return base::Fail(
        base::Errorf("%w: enumerate process group: %v", ErrOwnershipUnconfirmed, pids.error()));
  }
  std::vector<Identity> found;
  for (int pid : *pids) {
    base::Result<Captured> member = posixIdentity(*table_, pid);
    // Members that ended between the listing and the capture, and zombies, are skipped rather than
    // failing discovery.
    if (member && member->State != 'Z' && member->State != 'X') found.push_back(member->ID);
  }
  // An empty listing still returns the leader rather than nothing.
  if (found.empty()) found.push_back(leader_);
  return found;
}

base::Error MemberTable::Refresh(bool strict) {
  Match match = leaderHoldsGroup();
  if (match == Match::Unknown) return ErrIdentityUnknown;
  // A lenient refresh treats a gone leader as nothing to add.
  if (match == Match::Mismatch) return strict ? ErrIdentityMismatch : nullptr;
  std::vector<Identity> found = TRY(discover());
  std::lock_guard lock(memberMu_);
  // emplace keeps an existing entry, so a member already recorded is not added twice.
  for (Identity& member : found) members_.emplace(memberKey(member), std::move(member));
  return nullptr;
}

std::vector<Identity> MemberTable::Snapshot(bool onlyMatching) {
  std::lock_guard lock(memberMu_);
  std::vector<Identity> out;
  for (const auto& [key, member] : members_) {
    // Each match check runs ps while memberMu_ is held, so this variant holds other table users
    // off for its duration.
    if (onlyMatching && matchIdentity(*table_, member) != Match::Match) continue;
    out.push_back(member);
  }
  return out;
}

void MemberTable::forget(const Identity& member) {
  std::lock_guard lock(memberMu_);
  members_.erase(memberKey(member));
}

base::Result<bool> MemberTable::Alive() {
  std::vector<Identity> copy = Snapshot(/*onlyMatching=*/false);
  for (const Identity& member : copy) {
    Match match = matchIdentity(*table_, member);
    if (match == Match::Match) return true;
    if (match == Match::Unknown) return base::Fail(ErrIdentityUnknown);
    // A mismatched member is forgotten and the walk goes on; an unknown answer stops it at once.
    forget(member);
  }
  return false;
}

base::Error MemberTable::SignalKnown(StopStep step, bool leaderCheck) {
  if (leaderCheck) {
    Match match = matchIdentity(*table_, leader_);
    if (match == Match::Unknown) return ErrIdentityUnknown;
    // A gone leader is tolerated while any member is still recorded, since members may outlive it.
    if (match == Match::Mismatch && Snapshot(/*onlyMatching=*/false).empty()) {
      return ErrIdentityMismatch;
    }
  }
  base::Error first;
  for (const Identity& member : Snapshot(/*onlyMatching=*/true)) {
    base::Error err = signalIdentity(*table_, member, step);
    // Every member is tried; the first failure other than a mismatch is returned, and a member
    // that vanished meanwhile is no failure.
    if (err && !first && !base::Is(err, ErrIdentityMismatch)) first = err;
  }
  return first;
}

base::Error MemberTable::refreshLenient() {
  base::Error err = Refresh(/*strict=*/false);
  if (err && !base::Is(err, ErrIdentityMismatch)) return err;
  return nullptr;
}

base::Result<bool> MemberTable::Gone() {
  // The second Alive catches a child started in the group by a member that has since exited: if
  // the leader forks C and exits, the first Alive is false, the refresh adds C, and Gone answers
  // false.
  if (TRY(Alive())) return false;
  TRY(refreshLenient());
  return !TRY(Alive());
}

base::Result<bool> MemberTable::WaitGone(std::chrono::nanoseconds timeout,
                                         std::chrono::nanoseconds poll) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (TRY(Gone())) return true;
    std::this_thread::sleep_for(poll);
    // Refreshing after each sleep picks up members started during the wait.
    TRY(refreshLenient());
  }
  // A last check after the deadline, so a group that ended during the final sleep still counts as
  // gone.
  return Gone();
}

bool MemberTable::OthersRecorded() {
  std::lock_guard lock(memberMu_);
  // An entry counts as another member unless both its pid and its start time equal the leader's.
  return std::any_of(members_.begin(), members_.end(),
                     [this](const auto& entry) { return entry.second != leader_; });
}

bool MemberTable::OthersInGroup() const {
  base::Result<std::vector<int>> pids = listGroup(*table_, groupID_, leader_.PID);
  if (!pids) return false;
  for (int pid : *pids) {
    // The leader is skipped by pid alone; zombies and dead processes among the rest do not count.
    if (pid == leader_.PID) continue;
    base::Result<Captured> member = posixIdentity(*table_, pid);
    if (member && member->State != 'Z' && member->State != 'X') return true;
  }
  return false;
}

}  // namespace velmorrow::internal::nativeproc
