// The record a default-mode synchronisation keeps of what it may change, on real files:
// file snapshots and their restore, the artifact list per target, and the begin step.
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "mcpserve/runtime/runtime_layout.h"
#include "mcpserve/skills/workspace_sync_transaction.h"
#include "support/files.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;

// Tests run a workspace-sync transaction against real files in a temporary directory. The fixture
// builds a RuntimeLayout with the work directory, cache home and home all under that directory,
// and file() names paths under its "files" folder. addFile snapshots each path into Files in call
// order, and restore writes those snapshots back. workspaceSyncArtifactPaths lists the files a
// target may change. beginAtomicWorkspaceSync snapshots those lists target by target plus any
// extra paths, and stops at the first refusal.
class WorkspaceSyncTransactionTest : public testing::Test {
 protected:
  // dir_ is declared before layout_, so it is constructed first and its path exists when layout_'s
  // initializer reads it; swapping the two fields would build the layout from an unconstructed
  // TempDir.
  WorkspaceSyncTransactionTest()
      : layout_((dir_.path() / "work").string(), {.CacheHome = (dir_.path() / "cache").string(),
                                                  .Home = (dir_.path() / "home").string()}) {}
  fs::path file(const std::string& name) const { return dir_.path() / "files" / name; }

  testsupport::TempDir dir_;
  mcpserve::RuntimeLayout layout_;
};

TEST_F(WorkspaceSyncTransactionTest, SnapshotsPutFilesBack) {
  fs::create_directories(file("folder"));
  testsupport::WriteFileText(file("kept"), "old");
  // The 0440 set here is checked in the snapshot and again after restore, so restore has to
  // reapply permission bits as well as content.
  fs::permissions(file("kept"), fs::perms::owner_read | fs::perms::group_read);
  mcpserve::atomicWorkspaceSyncTransaction transaction;
  // A false Error means the path was recorded, so Files[0..3] below are kept, new, folder and
  // deep/missing in this order.
  for (const char* name : {"kept", "new", "folder", "deep/missing"})
    ASSERT_FALSE(transaction.addFile(file(name).string())) << name;
  EXPECT_TRUE(fs::is_directory(file("deep"))) << "the check makes missing parents";
  EXPECT_EQ(transaction.Files[0].Data, "old");
  EXPECT_EQ(transaction.Files[0].Mode, 0440u);
  EXPECT_TRUE(transaction.Files[2].Directory);

  // Between snapshot and restore, one recorded file is deleted and two recorded-as-absent paths
  // are created; restore must recreate the first, remove the other two and leave the folder a
  // directory.
  fs::remove(file("kept"));
  testsupport::WriteFileText(file("new"), "made");
  testsupport::WriteFileText(file("deep/missing"), "made");
  ASSERT_FALSE(transaction.restore());
  EXPECT_EQ(testsupport::ReadFileText(file("kept")), "old");
  EXPECT_EQ(testsupport::ModeOf(file("kept")), 0440u);
  EXPECT_FALSE(fs::exists(file("new")));
  EXPECT_FALSE(fs::exists(file("deep/missing")));
  EXPECT_TRUE(fs::is_directory(file("folder")));
}

TEST_F(WorkspaceSyncTransactionTest, LinksAndSpecialFilesRefused) {
  fs::create_directories(file(""));
  fs::create_symlink(file("elsewhere"), file("link"));
  // A link is refused when the snapshot is taken, with the path in the message.
  auto link = mcpserve::snapshotWorkspaceSyncFile(file("link").string());
  ASSERT_FALSE(link);
  EXPECT_EQ(
      link.error().message(),
      "refusing to snapshot symlink during workspace synchronization: " + file("link").string());

  // Snapshotting an absent path succeeds; a link placed at that path afterwards makes restore fail
  // instead of writing through the link.
  auto snapshot = mcpserve::snapshotWorkspaceSyncFile(file("later-a-link").string());
  ASSERT_TRUE(snapshot);
  fs::create_symlink(file("elsewhere"), file("later-a-link"));
  base::Error err = snapshot->restore();
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message(), "refusing to restore through symlink: " + file("later-a-link").string());
}

TEST_F(WorkspaceSyncTransactionTest, ArtifactPathsPerTarget) {
  // r is the layout's runtime root; devin and grok also list a configuration file under the home
  // given to the layout.
  std::string r = layout_.runtimeRoot();
  std::string home = (dir_.path() / "home").string();
  EXPECT_EQ(mcpserve::workspaceSyncArtifactPaths(layout_, "claude"),
            (std::vector<std::string>{
                r + "/claude/skill-catalog.md", r + "/claude/installed", r + "/claude/mcp.json",
                r + "/claude/plugin/.claude-plugin/plugin.json",
                r + "/claude/plugin/hooks/hooks.json", r + "/claude/plugin/.mcp.json"}));
  EXPECT_EQ(
      mcpserve::workspaceSyncArtifactPaths(layout_, "codex"),
      (std::vector<std::string>{
          r + "/codex/skill-catalog.md", r + "/codex/installed", r + "/codex/mcp.json",
          r + "/codex/plugin/.codex-plugin/plugin.json", r + "/codex/plugin/hooks/hooks.json"}));
  EXPECT_EQ(mcpserve::workspaceSyncArtifactPaths(layout_, "devin"),
            (std::vector<std::string>{r + "/devin/skill-catalog.md", r + "/devin/installed",
                                      home + "/.config/devin/config.json",
                                      r + "/devin/agent-config.json"}));
  EXPECT_EQ(
      mcpserve::workspaceSyncArtifactPaths(layout_, "grok"),
      (std::vector<std::string>{
          r + "/grok/skill-catalog.md", r + "/grok/installed", home + "/.grok/config.toml",
          r + "/grok/plugin/.claude-plugin/plugin.json", r + "/grok/plugin/hooks/hooks.json"}));
  EXPECT_EQ(mcpserve::workspaceSyncArtifactPaths(layout_, "opencode"),
            (std::vector<std::string>{r + "/opencode/skill-catalog.md", r + "/opencode/installed",
                                      r + "/opencode/opencode.json"}));

  // Without Home, grok's list drops its home configuration and falls from five entries to four.
  mcpserve::RuntimeLayout homeless((dir_.path() / "work").string(),
                                   {.CacheHome = (dir_.path() / "cache").string()});
  EXPECT_EQ(mcpserve::workspaceSyncArtifactPaths(homeless, "grok").size(), 4u)
      << "no configuration file relative to the current directory";
}

TEST_F(WorkspaceSyncTransactionTest, BeginStopsAtTheFirstFailure) {
  fs::create_directories(layout_.targetRoot("codex"));
  // claude comes first and snapshots cleanly; the link at codex's MCP configuration path is
  // refused, and the call returns before grok is reached.
  fs::create_symlink(dir_.path() / "elsewhere", layout_.mcpConfigPath("codex"));
  auto begun = mcpserve::beginAtomicWorkspaceSync(layout_, {"claude", "codex", "grok"}, {});
  ASSERT_FALSE(begun);
  EXPECT_EQ(begun.error().message(),
            "refusing to snapshot symlink during workspace synchronization: " +
                layout_.mcpConfigPath("codex"));
  EXPECT_FALSE(fs::exists(layout_.targetRoot("grok"))) << "later targets untouched";

  fs::remove(layout_.mcpConfigPath("codex"));
  // With the link gone, two targets and one extra path succeed: one pointer per target, and 12
  // files = 6 claude artifacts + 5 codex artifacts + settings.json.
  auto ok = mcpserve::beginAtomicWorkspaceSync(layout_, {"claude", "codex"},
                                               {file("settings.json").string()});
  ASSERT_TRUE(ok) << ok.error().message();
  EXPECT_EQ(ok->Pointers.size(), 2u);
  EXPECT_EQ(ok->Files.size(), 12u);
}

}  // namespace
