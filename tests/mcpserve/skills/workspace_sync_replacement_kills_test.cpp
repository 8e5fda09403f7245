// A project-local synchronisation that replaces what an earlier one wrote with an entry of
// the other kind, killed at each change it makes in turn, as a normal user: a suite of its
// own beside the obstacle suite, whose kills take as long again.
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "sync_obstacles.h"

namespace {

namespace fs = std::filesystem;
using mcpservetest::kRefAsAFile;
using mcpservetest::kRefAsAFolder;
using mcpservetest::seeAll;
using mcpservetest::seenEntry;

class WorkspaceSyncReplacementKillTest : public mcpservetest::WorkspaceSyncObstacleTest {};

// Killed at any change it makes while it replaces what an earlier synchronisation wrote
// with an entry of the other kind (taking its backups, removing, writing, recording what it
// wrote, removing its backups), a synchronisation leaves what the next one takes as the
// synchronisations' own: that one puts back or replaces it, names nothing as the user's,
// and the user's files are byte-exact every time.
TEST_F(WorkspaceSyncReplacementKillTest, IsTheSyncsOwnToTheNextSync) {
  ASSERT_EQ(sync(kRefAsAFile), "ok");
  std::map<std::string, seenEntry> before = seeAll(work());
  // Where the first replacement happens and where it is recorded; kills while the backups
  // are taken are WorkspaceSyncObstacleTest.AKillAtAnyStepLosesNothing's.
  const std::vector<fs::path> watched = {layout().runtimeRoot(),
                                         work() / ".claude/skills/quorbel/s0"};
  int nth = killAtEachChange(kRefAsAFolder, {watched}, /*stride=*/1, [&] {
    ASSERT_EQ(sync(kRefAsAFile), "ok");
    expectUnchanged(before);
    EXPECT_FALSE(fs::exists(record()));
  });
  EXPECT_GT(nth, 10) << "kills came at many steps";
}

}  // namespace
