// Grouping polled commands by turn boundary.
#include "workerapp/command_groups.h"

#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace workerapp {
namespace {

// Every command has type "input"; only ID, boundary and InputSeq vary between cases.
workercore::Command command(std::string id, std::string boundary, std::int64_t seq) {
  workercore::Command made;
  made.ID = std::move(id);
  made.Type = "input";
  made.BoundaryID = std::move(boundary);
  made.InputSeq = seq;
  return made;
}

// Reduces groups to their IDs, so one comparison checks both how commands are grouped and their
// order.
std::vector<std::vector<std::string>> ids(
    const std::vector<std::vector<workercore::Command>>& groups) {
  std::vector<std::vector<std::string>> out;
  for (const auto& group : groups) {
    out.emplace_back();
    for (const auto& member : group) out.back().push_back(member.ID);
  }
  return out;
}

using Groups = std::vector<std::vector<std::string>>;

TEST(CommandGroupsTest, BoundaryGroupsOpenWhereFirstSeenAndSortByInputSeq) {
  std::vector<workercore::Command> polled = {command("B3", "B", 3), command("S", "", 0),
                                             command("B1", "B", 1), command("C", "C", 0),
                                             command("B2", "B", 2)};
  // B opens first because B3 arrives first, and its members are sorted by InputSeq. S, with no
  // boundary, and C follow in arrival order.
  EXPECT_EQ(ids(commandGroups(polled)), (Groups{{"B1", "B2", "B3"}, {"S"}, {"C"}}));
}

TEST(CommandGroupsTest, EqualInputSeqKeepsArrivalOrder) {
  std::vector<workercore::Command> polled = {command("x", "B", 2), command("y", "B", 1),
                                             command("z", "B", 2)};
  // The sort is stable: x and z share InputSeq 2 and keep their arrival order after y.
  EXPECT_EQ(ids(commandGroups(polled)), (Groups{{"y", "x", "z"}}));
}

TEST(CommandGroupsTest, CommandsWithoutBoundaryStandAlone) {
  std::vector<workercore::Command> polled = {command("a", "", 5), command("b", "", 1)};
  // Commands without a boundary each form their own group and are not sorted by InputSeq; no
  // commands give no groups.
  EXPECT_EQ(ids(commandGroups(polled)), (Groups{{"a"}, {"b"}}));
  EXPECT_TRUE(commandGroups({}).empty());
}

}  // namespace
}  // namespace workerapp
