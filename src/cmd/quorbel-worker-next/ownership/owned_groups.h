// The native process groups the worker owns, as the ownership manifest lists them,
// worked out from the process table and the groups of the previous look.
#pragma once

#include <set>
#include <string>
#include <vector>

#include "fw/procid/procid.h"

namespace cmd {

struct ownedMember {
  int PID = 0;
  std::string StartTime{};
  bool operator==(const ownedMember&) const = default;
};

struct ownedGroup {
  int PID = 0;              // The leader as recorded.
  std::string StartTime{};  // The leader's start time as recorded.
  int GroupID = 0;          // Equal to the leader's pid.
  std::string Platform = "posix";
  std::vector<ownedMember> Members{};  // Ascending by pid.
  bool operator==(const ownedGroup&) const = default;
};

// The group as one compact JSON object: "pid", "pid_start_time", "group_id",
// "platform", "members" (each "pid", "pid_start_time"), in that order.
std::string ToJSON(const ownedGroup& group);

struct ownedGroupsResult {
  std::vector<ownedGroup> Groups{};  // Ascending by group id.
  // Groups kept as recorded because none of their recorded processes is left among
  // the live members; ascending.
  std::vector<int> Unidentified{};
  // Groups kept as recorded, none of their members live, because the table had a row
  // it could not read that may be one of their recorded members (its pid is one, or
  // unknown); ascending. The next table decides.
  std::vector<int> KeptForUnreadRows{};
};

// The groups owned now. Rows without a start time are ignored (unreadable ones among
// them), and so are rows whose state begins with X, Z, x or z (dead or zombie). Every live child of
// workerPID that leads its own process group is a group, with the live rows of that group as
// members, except the worker's short commands (`shortCommands`: ps, git, probes),
// which lead groups of their own too but are no agents. A previous group no longer led by such a
// child is dropped when nothing in it lives (unless KeptForUnreadRows); kept under its recorded
// leader with the current members while one of its recorded members (same pid and start time)
// lives; otherwise kept exactly as recorded and reported in Unidentified.
ownedGroupsResult ownedGroups(const std::vector<procid::Process>& rows, int workerPID,
                              const std::vector<ownedGroup>& previous,
                              const std::set<int>& shortCommands = {});

}  // namespace cmd
