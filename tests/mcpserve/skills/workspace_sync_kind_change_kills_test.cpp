// A project-local synchronisation that makes a file of the folder an earlier one wrote,
// killed at each line it adds to its list of changes, then the Skill's kind changed both
// ways, as a normal user: a file of its own, whose kills take as long as the replacement
// suite's.
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "sync_obstacles.h"

namespace {

using namespace mcpservetest;

class WorkspaceSyncKindChangeKillTest : public WorkspaceSyncObstacleTest {};

// Killed at each line it adds to its list of changes, and at each change in the runtime
// folder (its backup record, what it wrote), a synchronisation that makes a file of the
// folder "ref" an earlier one wrote leaves "ref" the synchronisations' own, whether the next
// call's recovery puts the folder back or finds the file written: that call makes it a file,
// the one after a folder again, neither names anything as the user's, and the work
// directory is then exactly as it was before the kill.
TEST_F(WorkspaceSyncKindChangeKillTest, AFolderMadeAFileStaysTheSyncsOwn) {
  ASSERT_EQ(sync(kRefAsAFolder), "ok");
  std::map<std::string, seenEntry> before = seeAll(work());
  const killPoints where{.folders = {layout().runtimeRoot()}, .changeListsIn = backups()};
  int nth = killAtEachChange(kRefAsAFile, where, /*stride=*/1, [&] {
    ASSERT_EQ(sync(kRefAsAFile), "ok");
    ASSERT_EQ(sync(kRefAsAFolder), "ok");
    EXPECT_EQ(seeAll(work()), before);
    EXPECT_FALSE(std::filesystem::exists(record()));
  });
  EXPECT_GT(nth, 30) << "kills came at many steps";
}

}  // namespace
