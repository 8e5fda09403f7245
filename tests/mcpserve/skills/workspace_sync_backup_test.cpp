// The project-local synchronisation's backups on real files: the private backup folder,
// the copies, and putting every path back.
#include "mcpserve/skills/workspace_sync_backup.h"

#include <fcntl.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/concurrency/context.h"
#include "base/system/fd.h"
#include "base/system/flock.h"
#include "base/system/hash.h"
#include "mcpserve/files/change_witness.h"
#include "mcpserve/files/remove_tree.h"
#include "mcpserve/files/safe_paths.h"
#include "mcpserve/skills/workspace_sync_copy.h"
#include "mcpserve/skills/workspace_sync_leftovers.h"
#include "support/files.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"
#include "support/unprivileged.h"
#include "sync_changes.h"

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
  // A skills folder holding the user's own Skill, "own/SKILL.md" reading "# own".
  fs::path ownSkills() const {
    fs::path skills = work() / "skills";
    fs::create_directories(skills / "own");
    testsupport::WriteFileText(skills / "own/SKILL.md", "# own");
    return skills;
  }
  // The backups of `paths` taken and kept, as a sync killed after taking them and making
  // `change` leaves them; their folder, or empty when they could not be taken.
  std::string keptBackups(
      const std::vector<std::string>& paths, const std::function<void()>& change = [] {}) {
    auto killed = begin(paths);
    EXPECT_TRUE(killed) << killed.error().message();
    if (!killed) return {};
    mcpservetest::AsTheSync(*killed, change);
    std::string root = killed->root();
    killed->keep();
    return root;
  }

  // The backups recorded for `paths`, found as the next call finds them.
  std::optional<mcpserve::workspaceSyncTransaction> recoverRecorded(
      const std::vector<std::string>& paths) {
    auto recovered =
        mcpserve::workspaceSyncTransaction::Recover(base::Context::Background(), paths, record());
    EXPECT_TRUE(recovered) << recovered.error().message();
    if (!recovered || !recovered->has_value()) return std::nullopt;
    return std::move(*recovered);
  }
  // What restoring them came to, once it undid every change it was to undo.
  static std::optional<mcpserve::workspaceSyncRestored> restoreWhole(
      const mcpserve::workspaceSyncTransaction& transaction) {
    auto restored = transaction.restore();
    EXPECT_TRUE(restored) << restored.error().message();
    if (!restored) return std::nullopt;
    EXPECT_FALSE(restored->NotRestored) << restored->NotRestored.message();
    return std::move(*restored);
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
    EXPECT_EQ(testsupport::ModeOf(root + "/2"), 0600u) << "the backup's own bits are private";
    EXPECT_EQ(testsupport::ModeOf(record()), 0600u);
    using Entry = mcpserve::workspaceSyncBackupEntry;
    mode_t folderMode = testsupport::ModeOf(work() / "skills");
    EXPECT_EQ(
        entries[0].Contents,
        (std::vector<Entry>{{.Parent = -1, .Name = "", .Kind = "folder", .Mode = folderMode},
                            {.Parent = 0, .Name = "one", .Kind = "folder", .Mode = folderMode},
                            {.Parent = 1,
                             .Name = "SKILL.md",
                             .Kind = "file",
                             .Mode = 0600,
                             .Size = 5,
                             .SHA256 = base::SHA256Hex("# one")}}))
        << "every entry recorded with its kind, size and digest";
    EXPECT_TRUE(entries[1].Contents.empty());
    EXPECT_EQ(entries[2].Contents, (std::vector<Entry>{{.Parent = -1,
                                                        .Name = "",
                                                        .Kind = "file",
                                                        .Mode = 0400,
                                                        .Size = 2,
                                                        .SHA256 = base::SHA256Hex("{}")}}));
    std::string recorded = testsupport::ReadFileText(record()).value_or("");
    EXPECT_NE(recorded.find("\"sha256\": \"" + base::SHA256Hex("# one") + "\""), std::string::npos)
        << recorded;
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

  auto other = mcpserve::workspaceSyncTransaction::Recover(base::Context::Background(), {paths[0]},
                                                           record());
  ASSERT_FALSE(other);
  EXPECT_TRUE(base::Is(other.error(), mcpserve::ErrWorkspaceSyncBackupsUnverified));
  EXPECT_EQ(other.error().message(),
            "backups to restore cannot be verified, nothing was "
            "restored: backup record " +
                record() +
                " names other backups than this workspace's "
                "synchronization takes");
  auto recovered =
      mcpserve::workspaceSyncTransaction::Recover(base::Context::Background(), paths, record());
  ASSERT_TRUE(recovered) << recovered.error().message();
  ASSERT_TRUE(recovered->has_value());
  EXPECT_TRUE((*recovered)->mayHaveChanged());
  EXPECT_EQ((*recovered)->root(), root);
  EXPECT_EQ((*recovered)->entries(), entries);
  EXPECT_FALSE((*recovered)->discard());
  EXPECT_FALSE(fs::exists(root));
  EXPECT_FALSE(fs::exists(record()));
  auto none =
      mcpserve::workspaceSyncTransaction::Recover(base::Context::Background(), paths, record());
  ASSERT_TRUE(none) << none.error().message();
  EXPECT_FALSE(none->has_value());

  // A record naming a folder that is not the private one we make leaves that folder alone.
  testsupport::WriteFileText(record(), R"({"backup": ")" + work().string() +
                                           R"(/quorbel-mcp-sync-x", "may_have_changed": false})");
  fs::create_directories(work() / "quorbel-mcp-sync-x");
  fs::permissions(work() / "quorbel-mcp-sync-x", fs::perms::all);
  auto foreign =
      mcpserve::workspaceSyncTransaction::Recover(base::Context::Background(), paths, record());
  ASSERT_TRUE(foreign) << foreign.error().message();
  ASSERT_TRUE(foreign->has_value());
  EXPECT_FALSE((*foreign)->discard());
  EXPECT_TRUE(fs::exists(work() / "quorbel-mcp-sync-x"));
  EXPECT_FALSE(fs::exists(record()));

  for (const char* text : {R"({"backup": "/etc", "may_have_changed": false})", "not a record"}) {
    SCOPED_TRACE(text);
    testsupport::WriteFileText(record(), text);
    auto refused =
        mcpserve::workspaceSyncTransaction::Recover(base::Context::Background(), paths, record());
    ASSERT_FALSE(refused);
    EXPECT_TRUE(base::Is(refused.error(), mcpserve::ErrWorkspaceSyncBackupsUnverified))
        << refused.error().message();
  }
}

// A call run with another temporary folder than the killed one still finds its backups.
TEST_F(WorkspaceSyncBackupTest, BackupsAreRestoredFromTheTemporaryFolderTheyWereTakenIn) {
  fs::path skills = ownSkills();
  std::vector<std::string> paths{skills.string()};
  std::string root = keptBackups(
      paths, [&] { mcpservetest::SyncWrite(skills / "own/SKILL.md", "# half-written"); });
  ASSERT_FALSE(root.empty());
  testsupport::TempDir other;
  env_.Set("TMPDIR", other.path().string());

  std::optional<mcpserve::workspaceSyncTransaction> recovered = recoverRecorded(paths);
  ASSERT_TRUE(recovered);
  std::optional<mcpserve::workspaceSyncRestored> restored = restoreWhole(*recovered);
  ASSERT_TRUE(restored);
  EXPECT_TRUE(restored->Left.empty());
  EXPECT_EQ(testsupport::ReadFileText(skills / "own/SKILL.md"), "# own");
  EXPECT_FALSE(recovered->discard());
  EXPECT_FALSE(fs::exists(root));
}

// Backups that lie inside a path they back up would be removed by putting that path back
// (an earlier version made them there when TMPDIR pointed inside): such a record is never
// acted on, and the path keeps what it holds.
TEST_F(WorkspaceSyncBackupTest, BackupsInsideAPathTheyBackUpAreNotActedOn) {
  fs::path skills = ownSkills();
  std::vector<std::string> paths{skills.string()};
  std::string root = keptBackups(paths);
  ASSERT_FALSE(root.empty());
  fs::path inside = skills / fs::path(root).filename();
  fs::rename(root, inside);
  std::string text = testsupport::ReadFileText(record()).value_or("");
  for (std::size_t at = text.find(root); at != std::string::npos; at = text.find(root, at))
    text.replace(at, root.size(), inside.string());
  testsupport::WriteFileText(record(), text);

  auto refused =
      mcpserve::workspaceSyncTransaction::Recover(base::Context::Background(), paths, record());
  ASSERT_FALSE(refused);
  EXPECT_TRUE(base::Is(refused.error(), mcpserve::ErrWorkspaceSyncBackupsUnverified))
      << refused.error().message();
  EXPECT_EQ(testsupport::ReadFileText(skills / "own/SKILL.md"), "# own");
  EXPECT_TRUE(fs::exists(inside / "0/own/SKILL.md"));
}

// Begin refuses a temporary folder inside a path before it makes anything, also when the
// path is given through a link.
TEST_F(WorkspaceSyncBackupTest, ATemporaryFolderInsideAPathIsRefusedBeforeAnythingIsMade) {
  fs::path linkedWork = linkedTemporary().parent_path() / "work";
  fs::create_directory_symlink(work(), linkedWork);
  fs::create_directories(work() / "plugins/tmp");
  env_.Set("TMPDIR", (work() / "plugins/tmp").string());
  for (const fs::path& given : {work() / "plugins", linkedWork / "plugins"}) {
    SCOPED_TRACE(given);
    // The deadline only bounds a Begin that does not refuse.
    auto [ctx, cancel] =
        base::Scoped(base::WithTimeout(base::Context::Background(), std::chrono::seconds(30)));
    auto refused = mcpserve::workspaceSyncTransaction::Begin(ctx, {given.string()}, record());
    ASSERT_FALSE(refused);
    ASSERT_EQ(refused.error().message(),
              "the temporary folder " + (work() / "plugins/tmp").string() + " lies inside " +
                  given.string() +
                  ", which the synchronization backs up; set TMPDIR to a folder outside it");
    EXPECT_TRUE(testsupport::DirEntries(work() / "plugins/tmp").empty());
    EXPECT_FALSE(fs::exists(record()));
  }
}

// Mounted where the temporary folder is, `source` shows the same folder under a second path:
// unmounted again when done. Skips the test where the machine refuses the mount.
class BindMount {
 public:
  BindMount(const fs::path& source, const fs::path& target) : target_(target) {
    fs::create_directories(target);
    if (::mount(source.c_str(), target.c_str(), nullptr, MS_BIND, nullptr) != 0)
      why_ = std::string("mount --bind: ") + std::strerror(errno);
  }
  BindMount(const BindMount&) = delete;
  BindMount& operator=(const BindMount&) = delete;
  ~BindMount() {
    if (why_.empty()) ::umount2(target_.c_str(), MNT_DETACH);
  }
  // Why the mount was refused (no CAP_SYS_ADMIN, say); "" when it is in place.
  const std::string& why() const { return why_; }

 private:
  fs::path target_;
  std::string why_;
};

// A temporary folder that is a synced folder, or lies in one, under a path of its own (a
// bind mount) is the same folder: Begin refuses it before it makes anything. A folder inside
// a synced one, bound where the temporary folder is, is found only as the copy reaches it:
// the copy refuses to go into it, and Begin leaves nothing behind.
TEST_F(WorkspaceSyncBackupTest, ATemporaryFolderBoundFromAPathIsRefused) {
  struct Case {
    const char* name;
    const char* bound;      // Below the work directory, mounted at "bound".
    const char* temporary;  // Below the mount.
    bool foundByTheCopy;
  } cases[] = {
      {"ThePathItself", "plugins", "", false},
      {"BelowThePath", "plugins", "mine/tmp", false},
      {"AFolderAboveThePath", "", "plugins/mine/tmp", false},
      {"AFolderInsideThePath", "plugins/mine/tmp", "", true},
  };
  fs::create_directories(work() / "plugins/mine/tmp");
  testsupport::WriteFileText(work() / "plugins/mine/plugin.json", "{}");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::path mountPoint = fs::canonical(links_.path()) / "bound";
    BindMount mount(work() / c.bound, mountPoint);
    if (!mount.why().empty()) GTEST_SKIP() << mount.why();
    fs::path temporary = (mountPoint / c.temporary).lexically_normal();
    env_.Set("TMPDIR", temporary.string());
    // The deadline only bounds a Begin that does not refuse.
    auto [ctx, cancel] =
        base::Scoped(base::WithTimeout(base::Context::Background(), std::chrono::seconds(30)));
    auto refused =
        mcpserve::workspaceSyncTransaction::Begin(ctx, {(work() / "plugins").string()}, record());
    ASSERT_FALSE(refused);
    if (c.foundByTheCopy)
      EXPECT_THAT(refused.error().message(),
                  testing::HasSubstr("refusing to copy " + (work() / "plugins/mine/tmp").string() +
                                     " into itself: the copy is made inside it"));
    else
      EXPECT_EQ(refused.error().message(),
                "the temporary folder " + fs::canonical(temporary).string() + " lies inside " +
                    (work() / "plugins").string() +
                    ", which the synchronization backs up; set TMPDIR to a folder outside it");
    EXPECT_EQ(testsupport::DirEntries(work() / "plugins"), std::vector<std::string>{"mine"});
    EXPECT_EQ(testsupport::DirEntries(work() / "plugins/mine"),
              (std::vector<std::string>{"plugin.json", "tmp"}));
    EXPECT_TRUE(testsupport::DirEntries(work() / "plugins/mine/tmp").empty());
    EXPECT_FALSE(fs::exists(record()));
  }
}

// A copy that outlasts the call's deadline stops at the next entry with the deadline's
// failure, saying where it stopped; its source is left as it was.
TEST_F(WorkspaceSyncBackupTest, TheCallsDeadlineStopsACopyMidway) {
  fs::path source = work() / "source";
  for (const char* name : {"a/one.md", "b/two.md", "c/three.md"}) {
    fs::create_directories((source / name).parent_path());
    testsupport::WriteFileText(source / name, name);
  }
  auto [ctx, cancel] =
      base::Scoped(base::WithTimeout(base::Context::Background(), std::chrono::milliseconds(20)));
  // The copy is held on the folder "b" until the deadline has passed.
  auto slow = [&ctx = ctx](const mcpserve::copiedEntry& entry) -> base::Result<mode_t> {
    if (entry.name == "b") ctx.Done().Wait();
    return entry.mode;
  };
  base::Error err = mcpserve::copyPath(ctx, source.string(), (work() / "copy").string(), slow);
  ASSERT_TRUE(err);
  EXPECT_TRUE(base::Is(err, base::ErrDeadlineExceeded)) << err.message();
  // Where it stops depends on when the deadline passes; it names the place and the cause.
  EXPECT_TRUE(err.message().starts_with("copy stopped before " + source.string()) ||
              err.message().starts_with("copy " + source.string() + ":"))
      << err.message();
  EXPECT_TRUE(err.message().ends_with(": context deadline exceeded")) << err.message();
  EXPECT_FALSE(fs::exists(work() / "copy/c")) << "nothing copied past the deadline";
  for (const char* name : {"a/one.md", "b/two.md", "c/three.md"})
    EXPECT_EQ(testsupport::ReadFileText(source / name), name);
}

TEST_F(WorkspaceSyncBackupTest, AnEndedCallStopsTheBackupsAndLeavesNothing) {
  fs::create_directories(work() / "skills/one");
  testsupport::WriteFileText(work() / "skills/one/SKILL.md", "# one");
  auto [ctx, cancel] = base::Scoped(base::WithCancel(base::Context::Background()));
  cancel.Cancel();
  auto stopped =
      mcpserve::workspaceSyncTransaction::Begin(ctx, {(work() / "skills").string()}, record());
  ASSERT_FALSE(stopped);
  EXPECT_TRUE(base::Is(stopped.error(), base::ErrCanceled)) << stopped.error().message();
  EXPECT_EQ(stopped.error().message(),
            "copy " + (work() / "skills").string() + ": context canceled");
  EXPECT_TRUE(testsupport::DirEntries(temporary_.path()).empty());
  EXPECT_FALSE(fs::exists(record()));
}

// The synchronisation's own changes are undone; what anyone else changed since the backups
// (a file edited after the synchronisation wrote it, a file or folder made in a folder it
// made or in one it backed up, a file removed, a link where a folder was) is kept as found
// and named, whatever lies below it.
TEST_F(WorkspaceSyncBackupTest, RestoreUndoesOnlyTheSynchronizationsChanges) {
  fs::path skills = work() / "skills";
  fs::create_directories(skills / "old");
  testsupport::WriteFileText(skills / "old/SKILL.md", "# old");
  fs::permissions(skills / "old", fs::perms::owner_all | fs::perms::group_read);
  fs::create_directories(skills / "linked");
  testsupport::WriteFileText(skills / "linked/SKILL.md", "# linked");
  testsupport::WriteFileText(skills / "gone.md", "removed by the user");
  fs::path settings = work() / "settings.json";
  testsupport::WriteFileText(settings, "{\"skills\": [\"old\"]}");
  fs::path plugins = work() / "plugins";
  auto transaction = begin({skills.string(), plugins.string(), settings.string()});
  ASSERT_TRUE(transaction) << transaction.error().message();
  std::map<std::string, mode_t> modes;
  for (const fs::path& path : {skills / "old", skills / "old/SKILL.md", settings})
    modes[path.string()] = testsupport::ModeOf(path);

  mcpservetest::AsTheSync(*transaction, [&] {
    mcpservetest::SyncWrite(skills / "old/SKILL.md", "# changed");
    mcpservetest::SyncWrite(skills / "new/SKILL.md", "# new");
    mcpservetest::SyncWrite(skills / "made/SKILL.md", "# made");
    mcpservetest::SyncMakeFolder(plugins / "new");
    mcpservetest::SyncWrite(settings, "{\"skills\": [\"new\"]}");
  });
  // A write killed before its rename leaves its temporary file.
  testsupport::WriteFileText(skills / "made/.quorbel-safe-write-7", "# ma");
  // The user, meanwhile.
  testsupport::WriteFileText(skills / "old/notes.md", "the user's notes");
  testsupport::WriteFileText(skills / "new/SKILL.md", "# new, edited by the user");
  fs::create_directories(plugins / "new/mine");
  testsupport::WriteFileText(plugins / "new/mine/plugin.json", "{}");
  fs::remove_all(skills / "linked");
  fs::create_directory_symlink(work() / "elsewhere", skills / "linked");
  fs::remove(skills / "gone.md");

  std::optional<mcpserve::workspaceSyncRestored> restored = restoreWhole(*transaction);
  ASSERT_TRUE(restored);
  std::set<std::string> left(restored->Left.begin(), restored->Left.end());
  EXPECT_EQ(left, (std::set<std::string>{
                      (skills / "old/notes.md").string(), (skills / "new/SKILL.md").string(),
                      (plugins / "new/mine").string(), (skills / "linked").string(),
                      (skills / "gone.md").string()}));
  EXPECT_EQ(testsupport::ReadFileText(skills / "old/SKILL.md"), "# old");
  EXPECT_EQ(testsupport::ReadFileText(skills / "old/notes.md"), "the user's notes");
  EXPECT_EQ(testsupport::ReadFileText(skills / "new/SKILL.md"), "# new, edited by the user");
  EXPECT_FALSE(fs::exists(skills / "made")) << "a folder only the synchronisation wrote in goes";
  EXPECT_EQ(testsupport::ReadFileText(plugins / "new/mine/plugin.json"), "{}");
  EXPECT_TRUE(fs::is_symlink(skills / "linked"));
  EXPECT_FALSE(fs::exists(skills / "gone.md"));
  EXPECT_EQ(testsupport::ReadFileText(settings), "{\"skills\": [\"old\"]}");
  for (const auto& [path, mode] : modes) EXPECT_EQ(testsupport::ModeOf(path), mode) << path;
  EXPECT_EQ(testsupport::ReadFileText(transaction->root() + "/0/linked/SKILL.md"), "# linked")
      << "the backups are untouched";
}

// The list of changes of the backups at `root` without the lines `drop` matches.
void dropListed(const std::string& root, const std::function<bool(const std::string&)>& drop) {
  std::string list = testsupport::ReadFileText(root + "/changes").value_or("");
  std::string kept;
  for (std::size_t start = 0, end; (end = list.find('\n', start)) != std::string::npos;
       start = end + 1)
    if (std::string line = list.substr(start, end - start + 1); !drop(line)) kept += line;
  testsupport::WriteFileText(root + "/changes", kept);
}

bool identifiesAFolder(const std::string& line) {
  return line.find("\"inode\"") != std::string::npos;
}

// A folder the synchronisation made goes only while it is still that very folder. One made
// in its place since, or whose bits were changed, is the user's: kept with what it holds,
// and named. A folder listed without which folder it is (by a synchronisation from before
// folders were identified) cannot be told from the user's, and is kept too; the temporary
// folder a kill left beside its place goes.
TEST_F(WorkspaceSyncBackupTest, AFolderTheSyncMadeGoesOnlyWhileItIsTheOneItMade) {
  fs::path skills = work() / "skills";
  fs::path made = skills / "s0";
  struct Case {
    const char* name;
    std::function<void(const std::string& root)> after;
    bool kept;
  } cases[] = {
      {"AsTheSyncMadeIt", [](const std::string&) {}, false},
      {"ReplacedByTheUsersEmptyFolder",
       [&](const std::string&) {
         fs::remove_all(made);
         fs::create_directory(made);
         fs::permissions(made, fs::perms::owner_all);
       },
       true},
      {"ItsBitsChangedByTheUser",
       [&](const std::string&) {
         fs::permissions(made,
                         fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
       },
       true},
      {"ListedWithoutWhichFolderItIs",
       [](const std::string& root) { dropListed(root, identifiesAFolder); }, true},
      {"LeftAsideByAKill",
       [&](const std::string& root) {
         fs::remove(made / "SKILL.md");
         fs::rename(made, skills / ".quorbel-new-folder-12");
         dropListed(root, [](const std::string& line) {
           return identifiesAFolder(line) || line.find("SKILL.md") != std::string::npos;
         });
       },
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(skills);
    fs::create_directories(skills);
    auto transaction = begin({skills.string()});
    ASSERT_TRUE(transaction) << transaction.error().message();
    mcpservetest::AsTheSync(*transaction,
                            [&] { mcpservetest::SyncWrite(made / "SKILL.md", "# s0"); });
    c.after(transaction->root());

    std::optional<mcpserve::workspaceSyncRestored> restored = restoreWhole(*transaction);
    ASSERT_TRUE(restored);
    EXPECT_EQ(restored->Left,
              c.kept ? std::vector<std::string>{made.string()} : std::vector<std::string>{});
    EXPECT_EQ(testsupport::DirEntries(skills),
              c.kept ? std::vector<std::string>{"s0"} : std::vector<std::string>{});
  }
}

// What the synchronisation removed to put an entry of the other kind in its place (a file
// where it now writes a folder, a folder where it now writes a file) is put back as it was
// backed up once what it put there is undone.
TEST_F(WorkspaceSyncBackupTest, WhatTheSyncReplacedIsPutBack) {
  fs::path skills = work() / "skills";
  fs::create_directories(skills / "s0/dir/sub");
  testsupport::WriteFileText(skills / "s0/ref", "ref as a file");
  fs::permissions(skills / "s0/ref",
                  fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
  testsupport::WriteFileText(skills / "s0/dir/sub/a.md", "a below dir");
  fs::permissions(skills / "s0/dir",
                  fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
  auto transaction = begin({skills.string()});
  ASSERT_TRUE(transaction) << transaction.error().message();
  mcpservetest::AsTheSync(*transaction, [&] {
    for (const char* replaced : {"s0/ref", "s0/dir"}) {
      base::Error listed = transaction->changes().WillRemove((skills / replaced).string());
      ASSERT_FALSE(listed) << listed.message();
      fs::remove_all(skills / replaced);
    }
    mcpservetest::SyncWrite(skills / "s0/ref/a.md", "a below ref");
    mcpservetest::SyncWrite(skills / "s0/dir", "dir as a file");
  });

  // Each folder put back is told, as it will then be, before it is in place.
  std::map<std::string, mcpserve::MadeFolder> told;
  auto restored =
      transaction->restore([&](const std::string& path, const mcpserve::MadeFolder& folder) {
        EXPECT_FALSE(fs::exists(path)) << path << " is told of before it is in place";
        told[path] = folder;
        return base::Error();
      });
  ASSERT_TRUE(restored) << restored.error().message();
  EXPECT_FALSE(restored->NotRestored) << restored->NotRestored.message();
  EXPECT_TRUE(restored->Left.empty()) << restored->Left.front();
  EXPECT_EQ(testsupport::ReadFileText(skills / "s0/ref"), "ref as a file");
  EXPECT_EQ(testsupport::ModeOf(skills / "s0/ref"), 0640u);
  EXPECT_EQ(testsupport::ReadFileText(skills / "s0/dir/sub/a.md"), "a below dir");
  EXPECT_EQ(testsupport::ModeOf(skills / "s0/dir"), 0750u);
  EXPECT_EQ(testsupport::DirEntries(skills / "s0/dir"), std::vector<std::string>{"sub"});
  EXPECT_EQ(testsupport::DirEntries(skills / "s0"), (std::vector<std::string>{"dir", "ref"}))
      << "no temporary folder is left";
  ASSERT_EQ(told.size(), 2u);
  for (const char* folder : {"s0/dir", "s0/dir/sub"}) {
    fs::path path = skills / folder;
    auto found = mcpserve::lookAtFolder(AT_FDCWD, path.string(), path.string());
    ASSERT_TRUE(found && *found) << folder;
    ASSERT_TRUE(told.contains(path.string())) << folder;
    EXPECT_TRUE(mcpserve::isMadeFolder(told[path.string()], **found)) << folder;
  }
}

// A restore killed while it puts back what the synchronisation removed leaves the
// temporary folder a folder was being made under, beside that folder's place or below a
// folder already put back, or the temporary file a file below a folder put back was being
// written through: the next restore removes it as its own and puts the rest back.
TEST_F(WorkspaceSyncBackupTest, AnEntryLeftAsideWhilePuttingBackIsTheRestoresOwn) {
  struct Case {
    const char* name;
    const char* putBack;  // Put back before the kill; "" for none.
    const char* leftAside;
    bool aFile;  // The entry left aside is a file written in part, not a folder.
  } cases[] = {
      {"AFolderBesideItsPlace", "", "s0/.quorbel-new-folder-7", false},
      {"AFolderBelowAFolderPutBack", "s0/dir", "s0/dir/.quorbel-new-folder-8", false},
      {"AFileBelowAFolderPutBack", "s0/dir/sub", "s0/dir/sub/.quorbel-safe-write-9", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::path skills = work() / "skills";
    fs::remove_all(skills);
    fs::create_directories(skills / "s0/dir/sub");
    testsupport::WriteFileText(skills / "s0/dir/sub/a.md", "a below dir");
    auto transaction = begin({skills.string()});
    ASSERT_TRUE(transaction) << transaction.error().message();
    mcpservetest::AsTheSync(*transaction, [&] {
      base::Error listed = transaction->changes().WillRemove((skills / "s0/dir").string());
      ASSERT_FALSE(listed) << listed.message();
      fs::remove_all(skills / "s0/dir");
      mcpservetest::SyncWrite(skills / "s0/dir", "dir as a file");
    });
    // What the killed restore did: the file undone, and a folder or a file begun.
    fs::remove(skills / "s0/dir");
    if (*c.putBack != '\0') fs::create_directories(skills / c.putBack);
    if (c.aFile) {
      testsupport::WriteFileText(skills / c.leftAside, "a bel");
    } else {
      fs::create_directory(skills / c.leftAside);
      fs::permissions(skills / c.leftAside, fs::perms::owner_all);
    }

    std::optional<mcpserve::workspaceSyncRestored> restored = restoreWhole(*transaction);
    ASSERT_TRUE(restored);
    EXPECT_TRUE(restored->Left.empty()) << restored->Left.front();
    EXPECT_FALSE(fs::exists(skills / c.leftAside));
    EXPECT_EQ(testsupport::DirEntries(skills / "s0"), std::vector<std::string>{"dir"});
    EXPECT_EQ(testsupport::DirEntries(skills / "s0/dir"), std::vector<std::string>{"sub"});
    EXPECT_EQ(testsupport::DirEntries(skills / "s0/dir/sub"), std::vector<std::string>{"a.md"});
    EXPECT_EQ(testsupport::ReadFileText(skills / "s0/dir/sub/a.md"), "a below dir");
  }
}

// The records beside `record` that name backups left for later.
std::vector<std::string> leftoverRecords(const std::string& record) {
  std::vector<std::string> found;
  for (const std::string& name : testsupport::DirEntries(fs::path(record).parent_path()))
    if (name.starts_with(fs::path(record).filename().string() + ".leftover-"))
      found.push_back((fs::path(record).parent_path() / name).string());
  return found;
}

// Removing the backups stops once the call's time is up, however many there are: what is
// left stays named by its record, set aside where the next call's record cannot replace
// it, and is removed afterwards by whoever gets to it first, never by two at once.
TEST_F(WorkspaceSyncBackupTest, BackupsLeftWhenTheCallEndsAreRemovedAfterIt) {
  fs::path plugins = work() / "plugins";
  for (int i = 0; i < 50; ++i) {
    fs::path folder = plugins / ("p" + std::to_string(i / 10));
    fs::create_directories(folder);
    testsupport::WriteFileText(folder / ("f" + std::to_string(i) + ".json"), "{}");
  }
  std::string root;
  {
    auto [ctx, cancel] = base::Scoped(base::WithCancel(base::Context::Background()));
    auto transaction = mcpserve::workspaceSyncTransaction::Begin(ctx, {plugins.string()}, record());
    ASSERT_TRUE(transaction) << transaction.error().message();
    root = transaction->root();
    cancel.Cancel();
  }
  EXPECT_FALSE(fs::exists(record()));
  std::vector<std::string> leftovers = leftoverRecords(record());
  ASSERT_EQ(leftovers.size(), 1u);
  EXPECT_NE(testsupport::ReadFileText(leftovers[0]).value_or("").find(root), std::string::npos);
  EXPECT_EQ(testsupport::DirEntries(root + "/0").size(), 5u) << "nothing removed past the end";
  EXPECT_TRUE(mcpserve::hasLeftoverWorkspaceSyncBackups(record()));

  auto [ended, cancelEnded] = base::Scoped(base::WithCancel(base::Context::Background()));
  cancelEnded.Cancel();
  EXPECT_FALSE(mcpserve::removeLeftoverWorkspaceSyncBackups(ended, record()));
  EXPECT_EQ(leftoverRecords(record()), leftovers) << "a removal out of time leaves them named";
  EXPECT_TRUE(fs::exists(root + "/0/p4/f49.json"));
  {
    auto held = base::FileLock::TryAcquire(
        base::UniqueFd(::open(leftovers[0].c_str(), O_RDONLY | O_CLOEXEC)));
    ASSERT_TRUE(held) << held.error().message();
    EXPECT_FALSE(
        mcpserve::removeLeftoverWorkspaceSyncBackups(base::Context::Background(), record()));
    EXPECT_TRUE(fs::exists(root)) << "another holder is removing them";
  }
  EXPECT_FALSE(mcpserve::removeLeftoverWorkspaceSyncBackups(base::Context::Background(), record()));
  EXPECT_FALSE(fs::exists(root));
  EXPECT_TRUE(leftoverRecords(record()).empty());
  EXPECT_FALSE(mcpserve::hasLeftoverWorkspaceSyncBackups(record()));
}

// Only a record naming backups only to remove is acted on, and only a backup folder that is
// still the private one the synchronisation made is removed.
TEST_F(WorkspaceSyncBackupTest, OnlyBackupsOfTheSyncAreRemovedAfterIt) {
  fs::path skills = ownSkills();
  std::string toRestore = keptBackups({skills.string()});
  ASSERT_FALSE(toRestore.empty());
  fs::path open = work() / "quorbel-mcp-sync-open";
  fs::create_directories(open / "0");
  fs::permissions(open, fs::perms::all);
  std::string named = record() + ".leftover-1";
  fs::rename(record(), named);
  testsupport::WriteFileText(record() + ".leftover-2", R"({"backup": ")" + open.string() +
                                                           R"(", "may_have_changed": false})");

  EXPECT_FALSE(mcpserve::removeLeftoverWorkspaceSyncBackups(base::Context::Background(), record()));
  EXPECT_TRUE(fs::exists(toRestore + "/0/own/SKILL.md")) << "backups to restore stay";
  EXPECT_TRUE(fs::exists(named));
  EXPECT_TRUE(fs::exists(open / "0")) << "a folder not ours stays";
  EXPECT_EQ(leftoverRecords(record()), std::vector<std::string>{named});
}

// A record written before changes were listed cannot tell the synchronisation's changes
// from the user's: every difference is kept as found, and named.
TEST_F(WorkspaceSyncBackupTest, WithoutAListOfChangesEveryDifferenceIsKept) {
  fs::path skills = ownSkills();
  fs::path plugins = work() / "plugins";
  std::vector<std::string> paths{skills.string(), plugins.string()};
  std::string root = keptBackups(paths, [&] {
    mcpservetest::SyncWrite(skills / "own/SKILL.md", "# half-written");
    mcpservetest::SyncWrite(plugins / "k1/plugin.json", "{}");
  });
  ASSERT_FALSE(root.empty());
  std::string text = testsupport::ReadFileText(record()).value_or("");
  std::size_t listed = text.find(",\n  \"changes_listed\": true");
  ASSERT_NE(listed, std::string::npos) << text;
  testsupport::WriteFileText(
      record(), text.erase(listed, std::string(",\n  \"changes_listed\": true").size()));

  std::optional<mcpserve::workspaceSyncTransaction> recovered = recoverRecorded(paths);
  ASSERT_TRUE(recovered);
  std::optional<mcpserve::workspaceSyncRestored> restored = restoreWhole(*recovered);
  ASSERT_TRUE(restored);
  EXPECT_EQ(restored->Left,
            (std::vector<std::string>{plugins.string(), (skills / "own/SKILL.md").string()}));
  EXPECT_EQ(testsupport::ReadFileText(skills / "own/SKILL.md"), "# half-written");
  EXPECT_EQ(testsupport::ReadFileText(plugins / "k1/plugin.json"), "{}");
}

// Each path is removed before its backup is copied back, so a backup that is not what was
// backed up (gone, emptied, changed, planted, its folder no longer ours) stops the restore
// before it touches anything, and the failure says what did not match.
TEST_F(WorkspaceSyncBackupTest, RestoreTouchesNothingUnlessEveryBackupMatchesItsRecord) {
  fs::path skills = work() / "skills";
  fs::path settings = work() / "settings.json";
  struct Case {
    const char* name;
    std::function<void(const fs::path& root)> tamper;
    std::function<std::string(const fs::path& root)> want;  // After the sentinel's text.
    bool needsRoot = false;
  } cases[] = {
      {"FilesGoneFoldersStay",
       [](const fs::path& root) {
         fs::remove(root / "0/own/SKILL.md");
         fs::remove(root / "1");
       },
       [&](const fs::path& root) {
         return root.string() + "/0/own/SKILL.md is missing (backup of " + skills.string() + "), " +
                root.string() + "/1 (backup of " + settings.string() + ") cannot be read: lstat " +
                root.string() + "/1: no such file or directory";
       }},
      {"FileChangedAndPlanted",
       [](const fs::path& root) {
         testsupport::WriteFileText(root / "0/own/SKILL.md", "# planted");
         testsupport::WriteFileText(root / "0/own/extra.md", "# planted");
         fs::remove_all(root / "1");
         fs::create_directory(root / "1");
       },
       [&](const fs::path& root) {
         return root.string() + "/0/own/SKILL.md has changed, " + root.string() +
                "/0/own/extra.md was not backed up (backup of " + skills.string() + "), " +
                root.string() + "/1 has changed (backup of " + settings.string() + ")";
       }},
      {"FolderALink",
       [](const fs::path& root) {
         fs::rename(root, root.string() + "-moved");
         fs::create_directory_symlink(root.string() + "-moved", root);
       },
       [](const fs::path& root) { return root.string() + " is a symbolic link"; }},
      {"FolderAFile",
       [](const fs::path& root) {
         fs::remove_all(root);
         testsupport::WriteFileText(root, "x");
       },
       [](const fs::path& root) { return root.string() + " is not a folder"; }},
      {"FolderOpenToOthers", [](const fs::path& root) { fs::permissions(root, fs::perms::all); },
       [](const fs::path& root) { return root.string() + " is open to other users (mode 0777)"; }},
      {"FolderOfAnotherUser", [](const fs::path& root) { testsupport::GiveToUnprivileged(root); },
       [](const fs::path& root) { return root.string() + " belongs to another user (uid 65534)"; },
       /*needsRoot=*/true},
      {"ListOfChangesGone", [](const fs::path& root) { fs::remove(root / "changes"); },
       [](const fs::path& root) {
         return "the list of changes cannot be read: open " + root.string() +
                "/changes: no such file or directory";
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.needsRoot && ::geteuid() != 0) continue;  // Giving a folder away needs root.
    fs::create_directories(skills / "own");
    testsupport::WriteFileText(skills / "own/SKILL.md", "# own");
    testsupport::WriteFileText(settings, "{}");
    auto transaction = begin({skills.string(), settings.string()});
    ASSERT_TRUE(transaction) << transaction.error().message();
    fs::path root = transaction->root();
    c.tamper(root);
    testsupport::WriteFileText(skills / "own/SKILL.md", "# changed since");

    auto restored = transaction->restore();
    base::Error err = restored ? nullptr : restored.error();
    EXPECT_TRUE(base::Is(err, mcpserve::ErrWorkspaceSyncBackupsUnverified));
    EXPECT_EQ(err ? err.message() : "restored",
              "backups to restore cannot be verified, nothing was restored: " + c.want(root));
    EXPECT_EQ(testsupport::ReadFileText(skills / "own/SKILL.md"), "# changed since");
    EXPECT_EQ(testsupport::ReadFileText(settings), "{}");
    EXPECT_EQ(testsupport::DirEntries(skills / "own"), std::vector<std::string>{"SKILL.md"})
        << "nothing planted was copied";
    fs::remove_all(root.string() + "-moved");
  }
}

// A folder the user made read-only is backed up into folders only we can use, so that the
// backup can always be removed, and gets its own bits back when it is restored. Mode bits
// bind only an unprivileged user, so the synchronisation's steps run as one.
TEST_F(WorkspaceSyncBackupTest, AReadOnlyFolderIsBackedUpRestoredAndItsBackupRemoved) {
  fs::path rules = work() / "rules";
  fs::create_directories(rules / "ro");
  testsupport::WriteFileText(rules / "ro/r.mdc", "read-only rules");
  fs::permissions(rules / "ro/r.mdc", fs::perms::owner_read | fs::perms::group_read);
  fs::permissions(rules / "ro", fs::perms::owner_read | fs::perms::owner_exec |
                                    fs::perms::group_read | fs::perms::group_exec);
  for (const fs::path& path : {temporary_.path(), links_.path(), work_.path()})
    testsupport::GiveToUnprivileged(path);

  EXPECT_TRUE(testsupport::RunsUnprivileged([&] {
    auto transaction = begin({rules.string()});
    if (!transaction) return false;
    bool privateCopy = testsupport::ModeOf(transaction->root() + "/0/ro") == 0700 &&
                       testsupport::ModeOf(transaction->root() + "/0/ro/r.mdc") == 0600;
    mcpservetest::AsTheSync(*transaction, [&] {
      mcpservetest::SyncWrite(rules / "added.mdc", "written by the synchronisation");
    });
    auto restored = transaction->restore();
    base::Error discarded = transaction->discard();
    base::Error restoreErr = restored ? restored->NotRestored : restored.error();
    if (restoreErr) std::fprintf(stderr, "restore: %s\n", restoreErr.message().c_str());
    if (discarded) std::fprintf(stderr, "discard: %s\n", discarded.message().c_str());
    return privateCopy && !restoreErr && restored->Left.empty() && !discarded;
  }));
  EXPECT_EQ(testsupport::DirEntries(rules), std::vector<std::string>{"ro"});
  EXPECT_EQ(testsupport::ModeOf(rules / "ro"), 0550u);
  EXPECT_EQ(testsupport::ModeOf(rules / "ro/r.mdc"), 0440u);
  EXPECT_EQ(testsupport::ReadFileText(rules / "ro/r.mdc"), "read-only rules");
  EXPECT_TRUE(testsupport::DirEntries(temporary_.path()).empty()) << "no backup left behind";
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
