// The project-local synchronisation's backups on real files: the private backup folder,
// the copies, and putting every path back.
#include "mcpserve/skills/workspace_sync_backup.h"

#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/concurrency/context.h"
#include "mcpserve/files/remove_tree.h"
#include "mcpserve/skills/workspace_sync_copy.h"
#include "support/files.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;

class WorkspaceSyncBackupTest : public testing::Test {
 protected:
  // TMPDIR names the temporary folder through a link, as on macOS.
  void SetUp() override {
    fs::create_directory_symlink(temporary_.path(), linkedTemporary());
    env_.Set("TMPDIR", linkedTemporary().string());
  }
  fs::path linkedTemporary() const { return fs::canonical(links_.path()) / "tmp"; }
  fs::path work() const { return fs::canonical(work_.path()); }
  std::string record() const { return (work() / "runtime/backup.json").string(); }
  base::Result<mcpserve::workspaceSyncTransaction> begin(const std::vector<std::string>& paths) {
    return mcpserve::workspaceSyncTransaction::Begin(base::Context::Background(), paths, record());
  }

  testsupport::ScopedEnv env_;
  testsupport::TempDir temporary_;
  testsupport::TempDir links_;
  testsupport::TempDir work_;
};

TEST_F(WorkspaceSyncBackupTest, BeginMakesAPrivateFolderAndBacksUpEachPathOnce) {
  fs::create_directories(work() / "skills/one");
  testsupport::WriteFileText(work() / "skills/one/SKILL.md", "# one");
  testsupport::WriteFileText(work() / "settings.json", "{}");
  fs::permissions(work() / "settings.json", fs::perms::owner_read);
  std::string missing = (work() / "new/plugins").string();

  std::string root;
  {
    auto transaction = begin({(work() / "skills").string(), missing, (work() / "skills").string(),
                              (work() / "settings.json").string()});
    ASSERT_TRUE(transaction) << transaction.error().message();
    root = transaction->root();
    EXPECT_EQ(fs::path(root).parent_path(), fs::canonical(temporary_.path()))
        << "made behind the link's target, so no copy meets a link";
    EXPECT_TRUE(fs::path(root).filename().string().starts_with("quorbel-mcp-sync-"));
    EXPECT_EQ(testsupport::ModeOf(root), 0700u);

    const std::vector<mcpserve::workspaceSyncSnapshot>& entries = transaction->entries();
    ASSERT_EQ(entries.size(), 3u) << "a repeated path is backed up once";
    EXPECT_EQ(entries[0].Backup, root + "/0");
    EXPECT_TRUE(entries[0].Exists && entries[0].Dir);
    EXPECT_EQ(entries[1].Path, missing);
    EXPECT_FALSE(entries[1].Exists);
    EXPECT_TRUE(fs::is_directory(work() / "new")) << "a missing path's parents are made";
    EXPECT_EQ(entries[2].Backup, root + "/2");
    EXPECT_EQ(entries[2].Mode, 0400u);
    EXPECT_EQ(testsupport::ReadFileText(root + "/0/one/SKILL.md"), "# one");
    EXPECT_EQ(testsupport::ModeOf(root + "/2"), 0400u);
    EXPECT_EQ(testsupport::ModeOf(record()), 0600u);
  }
  EXPECT_FALSE(fs::exists(root)) << "the backups go with their owner";
  EXPECT_FALSE(fs::exists(record())) << "and so does their record";
}

// What a process killed mid-way leaves, the record and the backups, is found again.
TEST_F(WorkspaceSyncBackupTest, RecordedBackupsAreRecoveredOnlyWhenTheyFitThePaths) {
  testsupport::WriteFileText(work() / "settings.json", "{}");
  std::vector<std::string> paths{(work() / "skills").string(), (work() / "settings.json").string()};
  std::string root;
  std::vector<mcpserve::workspaceSyncSnapshot> entries;
  {
    auto killed = begin(paths);
    ASSERT_TRUE(killed) << killed.error().message();
    root = killed->root();
    entries = killed->entries();
    killed->keep();
  }
  ASSERT_TRUE(fs::exists(root));

  auto other = mcpserve::workspaceSyncTransaction::Recover({paths[0]}, record());
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().message(), "backup record " + record() +
                                         " names other backups than this workspace's "
                                         "synchronization takes");
  auto recovered = mcpserve::workspaceSyncTransaction::Recover(paths, record());
  ASSERT_TRUE(recovered) << recovered.error().message();
  ASSERT_TRUE(recovered->has_value());
  EXPECT_TRUE((*recovered)->mayHaveChanged());
  EXPECT_EQ((*recovered)->root(), root);
  EXPECT_EQ((*recovered)->entries(), entries);
  EXPECT_FALSE((*recovered)->discard());
  EXPECT_FALSE(fs::exists(root));
  EXPECT_FALSE(fs::exists(record()));
  auto none = mcpserve::workspaceSyncTransaction::Recover(paths, record());
  ASSERT_TRUE(none) << none.error().message();
  EXPECT_FALSE(none->has_value());

  // A record naming a folder outside the temporary folder is never acted on.
  testsupport::WriteFileText(record(), R"({"backup": ")" + work().string() +
                                           R"(/quorbel-mcp-sync-x", "may_have_changed": false})");
  fs::create_directories(work() / "quorbel-mcp-sync-x");
  auto foreign = mcpserve::workspaceSyncTransaction::Recover(paths, record());
  ASSERT_FALSE(foreign);
  EXPECT_TRUE(fs::exists(work() / "quorbel-mcp-sync-x"));
}

TEST_F(WorkspaceSyncBackupTest, AnEndedCallStopsTheBackupsAndLeavesNothing) {
  fs::create_directories(work() / "skills/one");
  testsupport::WriteFileText(work() / "skills/one/SKILL.md", "# one");
  auto [ctx, cancel] = base::Scoped(base::WithCancel(base::Context::Background()));
  cancel.Cancel();
  auto stopped =
      mcpserve::workspaceSyncTransaction::Begin(ctx, {(work() / "skills").string()}, record());
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error().message(), "context canceled");
  EXPECT_TRUE(testsupport::DirEntries(temporary_.path()).empty());
  EXPECT_FALSE(fs::exists(record()));
}

TEST_F(WorkspaceSyncBackupTest, RestorePutsEveryPathBackAsItWas) {
  fs::path skills = work() / "skills";
  fs::create_directories(skills / "old");
  testsupport::WriteFileText(skills / "old/SKILL.md", "# old");
  fs::permissions(skills / "old", fs::perms::owner_all | fs::perms::group_read);
  testsupport::WriteFileText(work() / "settings.json", "{\"skills\": [\"old\"]}");
  fs::path plugins = work() / "plugins";
  auto transaction =
      begin({skills.string(), plugins.string(), (work() / "settings.json").string()});
  ASSERT_TRUE(transaction) << transaction.error().message();

  testsupport::WriteFileText(skills / "old/SKILL.md", "# changed");
  fs::create_directories(skills / "new");
  fs::create_directories(plugins / "new");
  fs::remove(work() / "settings.json");

  base::Error err = transaction->restore();
  EXPECT_FALSE(err) << err.message();
  EXPECT_EQ(testsupport::DirEntries(skills), std::vector<std::string>{"old"});
  EXPECT_EQ(testsupport::ReadFileText(skills / "old/SKILL.md"), "# old");
  EXPECT_EQ(testsupport::ModeOf(skills / "old"), 0740u);
  EXPECT_FALSE(fs::exists(plugins)) << "a path that was missing is removed";
  EXPECT_EQ(testsupport::ReadFileText(work() / "settings.json"), "{\"skills\": [\"old\"]}");
  EXPECT_EQ(testsupport::ModeOf(work() / "settings.json"), 0600u);
}

// Each path is removed before its backup is copied back, so a backup that is gone (or is
// no longer what was backed up) stops the restore before it touches anything.
TEST_F(WorkspaceSyncBackupTest, RestoreTouchesNothingWhenABackupIsGone) {
  fs::path skills = work() / "skills";
  fs::create_directories(skills / "own");
  testsupport::WriteFileText(skills / "own/SKILL.md", "# own");
  testsupport::WriteFileText(work() / "settings.json", "{}");
  auto transaction = begin({skills.string(), (work() / "settings.json").string()});
  ASSERT_TRUE(transaction) << transaction.error().message();
  std::string root = transaction->root();
  fs::remove_all(root + "/0");
  testsupport::WriteFileText(root + "/0", "a file where the folder was");
  fs::remove(root + "/1");
  testsupport::WriteFileText(skills / "own/SKILL.md", "# changed since");

  base::Error err = transaction->restore();
  EXPECT_TRUE(base::Is(err, mcpserve::ErrWorkspaceSyncBackupsMissing));
  EXPECT_EQ(err.message(), "backups to restore are missing, nothing was restored: " + root +
                               "/0 (of " + skills.string() + "), " + root + "/1 (of " +
                               (work() / "settings.json").string() + ")");
  EXPECT_EQ(testsupport::ReadFileText(skills / "own/SKILL.md"), "# changed since");
  EXPECT_EQ(testsupport::ReadFileText(work() / "settings.json"), "{}");
}

// A tree thousands of folders deep, its paths far beyond the system's limit, is copied in
// time linear in its depth and with a few descriptors, then removed again.
TEST_F(WorkspaceSyncBackupTest, CopyWalksATreeDeeperThanThePathLimit) {
  constexpr int kDepth = 3000;
  fs::create_directories(work() / "source");
  int folder = ::open((work() / "source").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  std::string relative;
  for (int i = 0; i < kDepth && folder >= 0; ++i) {
    ASSERT_EQ(::mkdirat(folder, "d", 0750), 0);
    int child = ::openat(folder, "d", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ::close(folder);
    folder = child;
    relative += "d/";
  }
  ASSERT_GE(folder, 0);
  int file = ::openat(folder, "notes.md", O_WRONLY | O_CREAT | O_CLOEXEC, 0640);
  ASSERT_EQ(::write(file, "deep", 4), 4);
  ::close(file);
  ::close(folder);

  base::Error err = mcpserve::copyPath(base::Context::Background(), (work() / "source").string(),
                                       (work() / "copy").string());
  EXPECT_FALSE(err) << err.message();
  EXPECT_EQ(testsupport::ReadFileBeneath(work() / "copy", relative + "notes.md"), "deep");
  EXPECT_FALSE(mcpserve::removeTree((work() / "copy").string()));
  EXPECT_FALSE(mcpserve::removeTree((work() / "source").string()));
}

TEST_F(WorkspaceSyncBackupTest, CopyRefusesLinks) {
  fs::create_directories(work() / "source");
  fs::create_symlink("/etc/hostname", work() / "source/link");
  testsupport::WriteFileText(temporary_.path() / "file", "x");
  struct Case {
    const char* name;
    fs::path source;
    std::string want;
  } cases[] = {
      {"LinkInside", work() / "source",
       "refusing to copy symlink during workspace transaction: " +
           (work() / "source/link").string()},
      {"LinkOnTheWay", linkedTemporary() / "file",
       "refusing to traverse symlink in path: " + linkedTemporary().string()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    base::Error err = mcpserve::copyPath(base::Context::Background(), c.source.string(),
                                         (work() / "copy").string());
    EXPECT_EQ(err ? err.message() : "copied", c.want);
  }
}

}  // namespace
