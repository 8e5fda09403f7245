/*
 * Works out which process groups the worker owns from one process-table read and the groups
 * recorded at the previous look, and turns one group into JSON. liveMembers buckets the live rows
 * by group id, and ownedGroups uses those buckets twice. First it makes a group for each live
 * child of the worker that leads its own group and is not a short command. Then it walks the
 * previous groups not already present and drops, refreshes or keeps each one as recorded. Groups
 * come out ascending by id because they are gathered in a std::map.
 */
#include "cmd/quorbel-worker-next/ownership/owned_groups.h"

#include <algorithm>
#include <map>

#include "base/json/writer.h"

namespace cmd {
namespace {

using MembersByGroup = std::map<int, std::vector<ownedMember>>;

// Rows with an empty start time are never live. An empty state counts as live; otherwise only the
// first character decides, so "Z+" is dead and "S" is live.
bool isLive(const procid::Process& row) {
  if (row.StartTime.empty()) return false;
  if (row.State.empty()) return true;
  char first = row.State.front();
  return first != 'X' && first != 'Z' && first != 'x' && first != 'z';
}

// Each bucket is sorted by pid to give Members its ascending order. For example, live rows with
// pids 9 and then 4 in group 4 become {4, 9}.
MembersByGroup liveMembers(const std::vector<procid::Process>& rows) {
  MembersByGroup members;
  for (const procid::Process& row : rows)
    if (isLive(row)) members[row.GroupID].push_back({.PID = row.PID, .StartTime = row.StartTime});
  for (auto& [groupID, list] : members)
    std::stable_sort(list.begin(), list.end(),
                     [](const ownedMember& a, const ownedMember& b) { return a.PID < b.PID; });
  return members;
}

// A match needs both pid and start time to be equal, so a reused pid with a new start time does
// not count as the recorded process.
bool anyRecordedLives(const ownedGroup& recorded, const std::vector<ownedMember>& live) {
  for (const ownedMember& member : recorded.Members)
    if (std::find(live.begin(), live.end(), member) != live.end()) return true;
  return false;
}

// Whether a row the table could not read may be one of the group's recorded processes.
bool mayHaveUnreadMember(const ownedGroup& recorded, const std::vector<procid::Process>& rows) {
  for (const procid::Process& row : rows) {
    if (row.Readable) continue;
    // An unreadable row with no usable pid cannot be ruled out, so it keeps every group that
    // reaches this check.
    if (row.PID <= 0) return true;
    for (const ownedMember& member : recorded.Members)
      if (member.PID == row.PID) return true;
  }
  return false;
}

}  // namespace

std::string ToJSON(const ownedGroup& group) {
  base::json::Writer writer;
  writer.BeginObject();
  writer.Key("pid").Int(group.PID);
  writer.Key("pid_start_time").String(group.StartTime);
  writer.Key("group_id").Int(group.GroupID);
  writer.Key("platform").String(group.Platform);
  writer.Key("members").BeginArray();
  for (const ownedMember& member : group.Members) {
    writer.BeginObject();
    writer.Key("pid").Int(member.PID);
    writer.Key("pid_start_time").String(member.StartTime);
    writer.EndObject();
  }
  writer.EndArray();
  writer.EndObject();
  return writer.Take();
}

ownedGroupsResult ownedGroups(const std::vector<procid::Process>& rows, int workerPID,
                              const std::vector<ownedGroup>& previous,
                              const std::set<int>& shortCommands) {
  MembersByGroup members = liveMembers(rows);
  std::map<int, ownedGroup> groups;
  for (const procid::Process& row : rows) {
    // The leader row itself passes isLive and has GroupID equal to its PID, so the
    // members[row.PID] list below always holds at least the leader.
    if (!isLive(row) || row.ParentPID != workerPID || row.PID != row.GroupID) continue;
    if (shortCommands.count(row.PID) != 0) continue;
    groups[row.PID] = {.PID = row.PID,
                       .StartTime = row.StartTime,
                       .GroupID = row.PID,
                       .Platform = "posix",
                       .Members = members[row.PID]};
  }
  ownedGroupsResult result;
  for (const ownedGroup& recorded : previous) {
    // A group still led by a current child has already been rebuilt from the table, so its record
    // is ignored.
    if (groups.count(recorded.GroupID) != 0) continue;
    auto live = members.find(recorded.GroupID);
    if (live == members.end() || live->second.empty()) {
      // Without live members, the record survives only while an unreadable row might hide one of
      // them; otherwise the group is dropped.
      if (!mayHaveUnreadMember(recorded, rows)) continue;
      result.KeptForUnreadRows.push_back(recorded.GroupID);
      groups[recorded.GroupID] = recorded;
      continue;
    }
    ownedGroup kept = recorded;
    // When a recorded member still lives, the group keeps its recorded leader fields and takes the
    // current members. When none does, it stays exactly as recorded and is reported.
    if (anyRecordedLives(recorded, live->second))
      kept.Members = live->second;
    else
      result.Unidentified.push_back(recorded.GroupID);
    groups[recorded.GroupID] = std::move(kept);
  }
  // The map yields the groups ascending by group id.
  for (auto& [groupID, group] : groups) result.Groups.push_back(std::move(group));
  std::sort(result.Unidentified.begin(), result.Unidentified.end());
  std::sort(result.KeptForUnreadRows.begin(), result.KeptForUnreadRows.end());
  return result;
}

}  // namespace cmd
