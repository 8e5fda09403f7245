/*
 * Drives cmd::ownedGroups through a table of process-table snapshots and checks two things: the
 * groups it claims for the worker, and the recorded groups it cannot vouch for. It then pins the
 * exact compact JSON that ToJSON emits for one group. The helpers give every row, member and group
 * the same start-time string for a given PID, so a row matches a recorded member unless a case
 * overrides StartTime on purpose. Each Case feeds its rows, previous record and short-command PIDs
 * into one ownedGroups call, and both result lists are compared exactly, order included.
 */
#include "cmd/quorbel-worker-next/owned_groups.h"

#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

using cmd::ownedGroup;
using cmd::ownedMember;
using procid::Process;

// Passed as the worker PID to every ownedGroups call; rows whose parent is this PID count as the
// worker's children.
constexpr int kWorker = 100;

// State defaults to "S", a live state, so only the zombie and dead cases pass another state.
Process row(int pid, int parent, int group, std::string state = "S") {
  return {.PID = pid,
          .ParentPID = parent,
          .GroupID = group,
          .State = std::move(state),
          .StartTime = "ps:start-" + std::to_string(pid)};
}

// Uses the same start-time string as row(), so a member built here is the identity of row(pid,
// ...).
ownedMember member(int pid) { return {.PID = pid, .StartTime = "ps:start-" + std::to_string(pid)}; }

// A group whose leader PID equals its GroupID, which is the shape ownedGroups produces for a child
// leading its own group.
ownedGroup group(int leader, std::vector<ownedMember> members) {
  return {.PID = leader,
          .StartTime = "ps:start-" + std::to_string(leader),
          .GroupID = leader,
          .Platform = "posix",
          .Members = std::move(members)};
}

// One scenario: the table, the record carried from the previous look, and the expected groups and
// unidentified group IDs.
struct Case {
  const char* name;
  std::vector<Process> rows;
  std::vector<ownedGroup> previous;
  std::vector<ownedGroup> want;
  std::vector<int> unidentified;
  // Defaults to empty, so most cases list only five fields; the short-command case names 300 here
  // to exclude that leader.
  std::set<int> shortCommands{};
};

// Expected groups list members by ascending PID and groups by ascending group ID, whatever the row
// order; for example, rows 300, 200, 250 give members 200, 250, 300.
const Case kCases[] = {
    {"NoChildren", {row(kWorker, 1, kWorker)}, {}, {}, {}},
    {"ChildLeadingItsGroupWithMembers",
     {row(kWorker, 1, kWorker), row(300, 200, 200), row(200, kWorker, 200), row(250, 200, 200)},
     {},
     {group(200, {member(200), member(250), member(300)})},
     {}},
    {"ChildInTheWorkersGroupIsNoGroup",
     {row(kWorker, 1, kWorker), row(200, kWorker, kWorker)},
     {},
     {},
     {}},
    {"ChildLeadingAnotherGroupIsNoGroup", {row(200, kWorker, 150), row(150, 1, 150)}, {}, {}, {}},
    {"OtherParentsGroupsAreNotOurs", {row(200, 1, 200)}, {}, {}, {}},
    {"DeadAndZombieRowsAreLeftOut",
     {row(200, kWorker, 200, "Z"), row(210, kWorker, 210, "Ss"), row(211, 210, 210, "z"),
      row(212, 210, 210, "X"), row(213, 210, 210, "x+"), row(214, 210, 210, "")},
     {},
     {group(210, {member(210), member(214)})},
     {}},
    {"RowsWithoutStartTimeAreIgnored",
     {{.PID = 200, .ParentPID = kWorker, .GroupID = 200, .State = "S", .StartTime = ""},
      row(210, kWorker, 210),
      {.PID = 211, .ParentPID = 210, .GroupID = 210, .State = "S", .StartTime = ""}},
     {},
     {group(210, {member(210)})},
     {}},
    {"CurrentGroupReplacesItsRecord",
     {row(200, kWorker, 200), row(260, 200, 200)},
     {group(200, {member(200), member(250)})},
     {group(200, {member(200), member(260)})},
     {}},
    {"RecordedMemberOutlivesTheLeader",
     {row(250, 1, 200), row(260, 1, 200)},
     {group(200, {member(200), member(250)})},
     {group(200, {member(250), member(260)})},
     {}},
    {"NoMemberLeftDropsTheGroup", {row(kWorker, 1, kWorker)}, {group(200, {member(200)})}, {}, {}},
    {"OnlyZombiesLeftDropsTheGroup",
     {row(250, 1, 200, "Z")},
     {group(200, {member(200), member(250)})},
     {},
     {}},
    {"ReusedPidIsNotTheRecordedMember",
     {{.PID = 250, .ParentPID = 1, .GroupID = 200, .State = "S", .StartTime = "ps:later"}},
     {group(200, {member(200), member(250)})},
     {group(200, {member(200), member(250)})},
     {200}},
    {"OnlyUnknownMembersKeepTheRecord",
     {row(270, 1, 300), row(280, 1, 200)},
     {group(300, {member(300), member(310)}), group(200, {member(200)})},
     {group(200, {member(200)}), group(300, {member(300), member(310)})},
     {200, 300}},
    {"ShortCommandsAreNoGroups",
     {row(200, kWorker, 200), row(300, kWorker, 300), row(310, 300, 300)},
     {},
     {group(200, {member(200)})},
     {},
     {300}},
    {"GroupsAscendByID",
     {row(900, kWorker, 900), row(300, kWorker, 300)},
     {group(500, {member(500)})},
     {group(300, {member(300)}), group(900, {member(900)})},
     {}},
};

class OwnedGroupsTest : public testing::TestWithParam<Case> {};

TEST_P(OwnedGroupsTest, FollowsTheTable) {
  const Case& c = GetParam();
  // No previous state carries between cases; each call gets its own rows and record.
  cmd::ownedGroupsResult result = cmd::ownedGroups(c.rows, kWorker, c.previous, c.shortCommands);
  EXPECT_EQ(result.Groups, c.want);
  // Compared as a vector, so the order of unidentified IDs is checked too, for example {200, 300}
  // when both records are kept.
  EXPECT_EQ(result.Unidentified, c.unidentified);
}

// The case name becomes the test name, so every name in kCases must be a valid and unique gtest
// identifier.
INSTANTIATE_TEST_SUITE_P(Table, OwnedGroupsTest, testing::ValuesIn(kCases),
                         [](const auto& param) { return std::string(param.param.name); });

// The keys come out in field order, not alphabetically, with no spaces; an empty member list
// prints as [].
TEST(OwnedGroupJSONTest, GoldenBytes) {
  EXPECT_EQ(cmd::ToJSON(group(200, {member(200), member(250)})),
            R"({"pid":200,"pid_start_time":"ps:start-200","group_id":200,"platform":"posix",)"
            R"("members":[{"pid":200,"pid_start_time":"ps:start-200"},)"
            R"({"pid":250,"pid_start_time":"ps:start-250"}]})");
  EXPECT_EQ(
      cmd::ToJSON(group(7, {})),
      R"({"pid":7,"pid_start_time":"ps:start-7","group_id":7,"platform":"posix","members":[]})");
}

}  // namespace
