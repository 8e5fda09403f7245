/*
 * Checks ownedGroups against a table of process rows, previously recorded groups and short-command
 * PIDs. Each row compares three results: the groups returned, the leaders listed as unidentified
 * and the leaders kept because a row was unreadable. The helpers give every row, member and group
 * the start time "ps:start-<pid>", so a recorded member and a current row match only when both
 * come from the helpers for the same PID. A second test pins the exact JSON bytes ToJSON writes
 * for a group.
 */
#include "cmd/quorbel-worker-next/ownership/owned_groups.h"

#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

using cmd::ownedGroup;
using cmd::ownedMember;
using procid::Process;

// The worker's own PID, passed to ownedGroups; rows whose parent is this PID are the worker's
// children.
constexpr int kWorkerPID = 100;

// State defaults to "S", a live process. PID 250 gets "ps:start-250", the same start time
// member(250) records.
Process processRow(int pid, int parent, int group, std::string state = "S") {
  return {.PID = pid,
          .ParentPID = parent,
          .GroupID = group,
          .State = std::move(state),
          .StartTime = "ps:start-" + std::to_string(pid)};
}

// Uses the same start-time formula as processRow, so member(n) matches processRow(n, ...).
ownedMember member(int pid) { return {.PID = pid, .StartTime = "ps:start-" + std::to_string(pid)}; }

// The leader's PID is also the group ID, so group(200, ...) stands for process group 200 on
// "posix".
ownedGroup group(int leader, std::vector<ownedMember> members) {
  return {.PID = leader,
          .StartTime = "ps:start-" + std::to_string(leader),
          .GroupID = leader,
          .Platform = "posix",
          .Members = std::move(members)};
}

// The trailing fields default to empty, so most rows give only five values. shortCommands is
// passed through to ownedGroups unchanged.
struct Case {
  const char* name;
  std::vector<Process> rows;
  std::vector<ownedGroup> previous;
  std::vector<ownedGroup> want;
  std::vector<int> unidentified;
  std::set<int> shortCommands{};
  std::vector<int> keptForUnreadRows{};
};

// Carries only a PID and Readable = false. The table uses PID 0 for a row whose PID is unknown
// too, and then every recorded group is kept.
Process unreadable(int pid) { return {.PID = pid, .Readable = false}; }

// In "RecordedMemberOutlivesTheLeader", leader 200 is gone but 250 still runs in group 200 with
// its recorded start time. The new member 260 joins it, so the group stays as {250, 260}. In
// "ReusedPidIsNotTheRecordedMember", 250's start time "ps:later" differs, so the record stays
// unchanged and 200 is listed as unidentified.
const Case kCases[] = {
    {"NoChildren", {processRow(kWorkerPID, 1, kWorkerPID)}, {}, {}, {}},
    {"ChildLeadingItsGroupWithMembers",
     {processRow(kWorkerPID, 1, kWorkerPID), processRow(300, 200, 200),
      processRow(200, kWorkerPID, 200), processRow(250, 200, 200)},
     {},
     {group(200, {member(200), member(250), member(300)})},
     {}},
    {"ChildInTheWorkersGroupIsNoGroup",
     {processRow(kWorkerPID, 1, kWorkerPID), processRow(200, kWorkerPID, kWorkerPID)},
     {},
     {},
     {}},
    {"ChildLeadingAnotherGroupIsNoGroup",
     {processRow(200, kWorkerPID, 150), processRow(150, 1, 150)},
     {},
     {},
     {}},
    {"OtherParentsGroupsAreNotOurs", {processRow(200, 1, 200)}, {}, {}, {}},
    {"DeadAndZombieRowsAreLeftOut",
     {processRow(200, kWorkerPID, 200, "Z"), processRow(210, kWorkerPID, 210, "Ss"),
      processRow(211, 210, 210, "z"), processRow(212, 210, 210, "X"),
      processRow(213, 210, 210, "x+"), processRow(214, 210, 210, "")},
     {},
     {group(210, {member(210), member(214)})},
     {}},
    {"RowsWithoutStartTimeAreIgnored",
     {{.PID = 200, .ParentPID = kWorkerPID, .GroupID = 200, .State = "S", .StartTime = ""},
      processRow(210, kWorkerPID, 210),
      {.PID = 211, .ParentPID = 210, .GroupID = 210, .State = "S", .StartTime = ""}},
     {},
     {group(210, {member(210)})},
     {}},
    {"CurrentGroupReplacesItsRecord",
     {processRow(200, kWorkerPID, 200), processRow(260, 200, 200)},
     {group(200, {member(200), member(250)})},
     {group(200, {member(200), member(260)})},
     {}},
    {"RecordedMemberOutlivesTheLeader",
     {processRow(250, 1, 200), processRow(260, 1, 200)},
     {group(200, {member(200), member(250)})},
     {group(200, {member(250), member(260)})},
     {}},
    {"NoMemberLeftDropsTheGroup",
     {processRow(kWorkerPID, 1, kWorkerPID)},
     {group(200, {member(200)})},
     {},
     {}},
    {"OnlyZombiesLeftDropsTheGroup",
     {processRow(250, 1, 200, "Z")},
     {group(200, {member(200), member(250)})},
     {},
     {}},
    {"ReusedPidIsNotTheRecordedMember",
     {{.PID = 250, .ParentPID = 1, .GroupID = 200, .State = "S", .StartTime = "ps:later"}},
     {group(200, {member(200), member(250)})},
     {group(200, {member(200), member(250)})},
     {200}},
    {"OnlyUnknownMembersKeepTheRecord",
     {processRow(270, 1, 300), processRow(280, 1, 200)},
     {group(300, {member(300), member(310)}), group(200, {member(200)})},
     {group(200, {member(200)}), group(300, {member(300), member(310)})},
     {200, 300}},
    {"ShortCommandsAreNoGroups",
     {processRow(200, kWorkerPID, 200), processRow(300, kWorkerPID, 300),
      processRow(310, 300, 300)},
     {},
     {group(200, {member(200)})},
     {},
     {300}},
    {"UnreadableRowOfAnotherProcessIsSkipped",
     {processRow(200, kWorkerPID, 200), unreadable(11206)},
     {group(300, {member(300)})},
     {group(200, {member(200)})},
     {}},
    {"UnreadableRowOfARecordedMemberKeepsTheGroup",
     {processRow(kWorkerPID, 1, kWorkerPID), unreadable(250)},
     {group(200, {member(200), member(250)}), group(300, {member(300)})},
     {group(200, {member(200), member(250)})},
     {},
     {},
     {200}},
    {"UnreadableRowWithoutPIDKeepsEveryRecordedGroup",
     {unreadable(0)},
     {group(200, {member(200)}), group(300, {member(300)})},
     {group(200, {member(200)}), group(300, {member(300)})},
     {},
     {},
     {200, 300}},
    {"GroupsAscendByID",
     {processRow(900, kWorkerPID, 900), processRow(300, kWorkerPID, 300)},
     {group(500, {member(500)})},
     {group(300, {member(300)}), group(900, {member(900)})},
     {}},
};

// Each Case from kCases becomes one instance of FollowsTheTable.
class OwnedGroupsTest : public testing::TestWithParam<Case> {};

TEST_P(OwnedGroupsTest, FollowsTheTable) {
  const Case& c = GetParam();
  // Every call starts only from the row's previous groups, so no state carries over between cases.
  cmd::ownedGroupsResult result = cmd::ownedGroups(c.rows, kWorkerPID, c.previous, c.shortCommands);
  // The vectors are compared whole, so order counts; "GroupsAscendByID" expects group 300 before
  // group 900.
  EXPECT_EQ(result.Groups, c.want);
  EXPECT_EQ(result.Unidentified, c.unidentified);
  EXPECT_EQ(result.KeptForUnreadRows, c.keptForUnreadRows);
}

// Names each instance after its Case, so a failure reports, for example,
// Table/OwnedGroupsTest.FollowsTheTable/NoChildren.
INSTANTIATE_TEST_SUITE_P(Table, OwnedGroupsTest, testing::ValuesIn(kCases),
                         [](const auto& param) { return std::string(param.param.name); });

// The expected bytes fix key order, field names and the lack of whitespace.
TEST(OwnedGroupJSONTest, GoldenBytes) {
  EXPECT_EQ(cmd::ToJSON(group(200, {member(200), member(250)})),
            R"({"pid":200,"pid_start_time":"ps:start-200","group_id":200,"platform":"posix",)"
            R"("members":[{"pid":200,"pid_start_time":"ps:start-200"},)"
            R"({"pid":250,"pid_start_time":"ps:start-250"}]})");
  // A group without members still writes "members":[] rather than leaving the key out.
  EXPECT_EQ(
      cmd::ToJSON(group(7, {})),
      R"({"pid":7,"pid_start_time":"ps:start-7","group_id":7,"platform":"posix","members":[]})");
}

}  // namespace
