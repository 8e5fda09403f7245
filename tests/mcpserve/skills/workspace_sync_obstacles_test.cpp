// The project-local synchronisation as a normal user whose synced folders hold what it
// cannot remove or copy (another user's folder, an immutable file, a read-only parent, a
// named pipe, a socket), a name that is not UTF-8 or its own temporary folder, or that is
// killed at any step: the user's files come out byte-exact every time. Permission bits
// bind only an unprivileged user, so each synchronisation runs in a child process that
// dropped to one.
#include <linux/fs.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/concurrency/context.h"
#include "base/system/fd.h"
#include "mcpserve/runtime/project_settings.h"
#include "mcpserve/runtime/runtime_layout.h"
#include "mcpserve/skills/workspace_sync.h"
#include "mcpserve/skills/workspace_sync_backup.h"
#include "support/files.h"
#include "support/scoped_env.h"
#include "support/unprivileged.h"
#include "sync_changes.h"
#include "sync_obstacles.h"

namespace {

namespace fs = std::filesystem;
using mcpservetest::hasFlag;
using mcpservetest::seeAll;
using mcpservetest::seenEntry;
using mcpservetest::setFlag;
using mcpservetest::skill;
using mcpservetest::WorkspaceSyncObstacleTest;
using nlohmann::json;

// A Skill holding both the file "a" and the file "a/b": written into the first target's
// root, then failing.
const std::vector<mcpserve::workspaceSkillSource> kFailing = {
    skill("bad", json::array({{{"path", "SKILL.md"}, {"content", "# bad"}},
                              {{"path", "a"}, {"content", "a file"}},
                              {{"path", "a/b"}, {"content", "below a file"}}}))};
const std::vector<mcpserve::workspaceSkillSource> kGood = {
    skill("k1", json::array({{{"path", "SKILL.md"}, {"content", "# one"}}}))};
// The good Skill written into every target's root, then the failing one.
const std::vector<mcpserve::workspaceSkillSource> kGoodThenFailing = {kGood[0], kFailing[0]};

// Where a row places its obstacle: the user's rules folder, the file it makes immutable
// (given back when the test ends) and the environment the synchronisations run with.
struct obstacleSite {
  fs::path rules;
  fs::path& immutable;
  testsupport::ScopedEnv& env;
};

// What stands in the user's synced folders; each row places it as root and says why it
// cannot run here, when it cannot.
struct ObstacleCase {
  const char* name;
  std::function<std::optional<std::string>(obstacleSite& site)> place;
  // Unset when the failing synchronisation is rolled back cleanly; otherwise what every
  // synchronisation is refused with, before any change, after "blocked: ".
  std::function<std::string(const fs::path& rules)> refusal;
};

void PrintTo(const ObstacleCase& row, std::ostream* out) { *out << row.name; }

void placeSocket(const fs::path& path) {
  base::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  ASSERT_LT(path.string().size(), sizeof(address.sun_path));
  std::strcpy(address.sun_path, path.c_str());
  ASSERT_EQ(::bind(fd.Get(), reinterpret_cast<const sockaddr*>(&address), sizeof(address)), 0)
      << std::strerror(errno);
  testsupport::GiveToUnprivileged(path);
}

const ObstacleCase kObstacleCases[] = {
    {"RootOwnedFolder",
     [](obstacleSite& site) -> std::optional<std::string> {
       const fs::path& rules = site.rules;
       if (::geteuid() != 0) return "placing another user's folder needs root";
       // Left by a container that ran as root; the user can read it but not change it.
       fs::create_directories(rules / "zz-gen");
       testsupport::WriteFileText(rules / "zz-gen/gen.mdc", "generated");
       fs::permissions(rules / "zz-gen/gen.mdc", fs::perms::owner_read | fs::perms::owner_write |
                                                     fs::perms::group_read |
                                                     fs::perms::others_read);
       fs::permissions(rules / "zz-gen", fs::perms::owner_all | fs::perms::group_read |
                                             fs::perms::group_exec | fs::perms::others_read |
                                             fs::perms::others_exec);
       return std::nullopt;
     },
     nullptr},
    {"ImmutableFile",
     [](obstacleSite& site) -> std::optional<std::string> {
       const fs::path& rules = site.rules;
       fs::path& immutable = site.immutable;
       if (::geteuid() != 0) return "setting the immutable flag needs root";
       immutable = rules / "locked.mdc";
       testsupport::WriteFileText(immutable, "locked rules");
       testsupport::GiveToUnprivileged(immutable);
       setFlag(immutable, FS_IMMUTABLE_FL, true);
       if (!hasFlag(immutable, FS_IMMUTABLE_FL))
         return "the file system here does not take the immutable flag (chattr +i)";
       return std::nullopt;
     },
     nullptr},
    {"ReadOnlyParent",
     [](obstacleSite& site) -> std::optional<std::string> {
       const fs::path& rules = site.rules;
       fs::permissions(rules.parent_path(), fs::perms::owner_read | fs::perms::owner_exec |
                                                fs::perms::group_read | fs::perms::group_exec |
                                                fs::perms::others_read | fs::perms::others_exec);
       return std::nullopt;
     },
     nullptr},
    {"NamedPipe",
     [](obstacleSite& site) -> std::optional<std::string> {
       const fs::path& rules = site.rules;
       EXPECT_EQ(::mkfifo((rules / "pipe").c_str(), 0600), 0) << std::strerror(errno);
       testsupport::GiveToUnprivileged(rules / "pipe");
       return std::nullopt;
     },
     [](const fs::path& rules) {
       return "refusing to copy named pipe during workspace transaction: " +
              (rules / "pipe").string();
     }},
    {"Socket",
     [](obstacleSite& site) -> std::optional<std::string> {
       const fs::path& rules = site.rules;
       placeSocket(rules / "agent.sock");
       return std::nullopt;
     },
     [](const fs::path& rules) {
       return "refusing to copy socket during workspace transaction: " +
              (rules / "agent.sock").string();
     }},
    {"NameNotUTF8",
     [](obstacleSite& site) -> std::optional<std::string> {
       // Latin-1 "café": a name the file system takes that is not UTF-8.
       testsupport::WriteFileText(site.rules / "caf\xe9.mdc", "latin-1 rules");
       testsupport::GiveToUnprivileged(site.rules / "caf\xe9.mdc");
       return std::nullopt;
     },
     nullptr},
    {"TemporaryFolderInside",
     [](obstacleSite& site) -> std::optional<std::string> {
       fs::create_directories(site.rules / "tmp");
       testsupport::GiveToUnprivileged(site.rules / "tmp");
       site.env.Set("TMPDIR", (site.rules / "tmp").string());
       return std::nullopt;
     },
     [](const fs::path& rules) {
       return "the temporary folder " + (rules / "tmp").string() + " lies inside " +
              rules.string() +
              ", which the synchronization backs up; set TMPDIR to a folder "
              "outside it";
     }},
};

class WorkspaceSyncObstacleTableTest : public WorkspaceSyncObstacleTest,
                                       public testing::WithParamInterface<ObstacleCase> {};

// A failed synchronisation puts back what it changed without removing what it did not,
// so the user's files and the obstacle come out as they were; a synced folder holding
// what cannot be backed up is refused before anything changes, naming it.
TEST_P(WorkspaceSyncObstacleTableTest, TheUsersFilesComeOutByteExact) {
  const ObstacleCase& c = GetParam();
  obstacleSite site{rules(), immutable_, env_};
  if (std::optional<std::string> cannot = c.place(site)) GTEST_SKIP() << *cannot;
  std::map<std::string, seenEntry> before = seeAll(work());

  std::string failed = sync(kFailing);
  if (c.refusal) {
    EXPECT_EQ(failed, "workspace Skill synchronization blocked: " + c.refusal(rules()));
  } else {
    EXPECT_TRUE(failed.starts_with("workspace Skill synchronization failed: ")) << failed;
    EXPECT_EQ(failed.find("rollback failed"), std::string::npos) << failed;
  }
  expectUnchanged(before);
  EXPECT_FALSE(fs::exists(work() / ".claude/skills/quorbel/bad")) << "the failed Skill is gone";
  expectNoBackupsLeft();

  std::string next = sync(kGood);
  EXPECT_EQ(next, c.refusal ? failed : "ok");
  expectUnchanged(before);
  EXPECT_EQ(fs::exists(work() / ".claude/skills/quorbel/k1/SKILL.md"), !c.refusal);
  expectNoBackupsLeft();
}

// The paths the project-local synchronisation backs up, in its order.
std::vector<std::string> syncedPaths(const mcpserve::RuntimeLayout& layout) {
  std::vector<std::string> paths;
  for (std::string_view target : mcpserve::kWorkspaceSyncTargets)
    paths.push_back(layout.skillRoot(target, /*projectLocal=*/true));
  for (const char* path : {"plugins", ".agents/plugins", ".cursor/rules"})
    paths.push_back(layout.workDir() + "/" + path);
  paths.push_back(mcpserve::projectSettingsPath(layout.workDir(), mcpserve::ProjectLocal::Yes));
  return paths;
}

// A restore that meets what it cannot change keeps the backups and says so, and the next
// synchronisation puts everything back once the obstacle is gone.
TEST_F(WorkspaceSyncObstacleTest, TheNextSyncRestoresOnceTheObstacleIsGone) {
  if (::geteuid() != 0) GTEST_SKIP() << "giving the rules folder to another user needs root";
  std::map<std::string, seenEntry> before = seeAll(work());
  mcpserve::RuntimeLayout layout = this->layout();
  std::string record = this->record();
  // A synchronisation killed after it changed the rules, leaving its backups.
  std::string root = runAsUser([&] {
    auto killed = mcpserve::workspaceSyncTransaction::Begin(base::Context::Background(),
                                                            syncedPaths(layout), record);
    if (!killed) return "Begin: " + killed.error().message();
    mcpservetest::AsTheSync(*killed, [&] {
      mcpservetest::SyncWrite(rules() / "team.mdc", "half-written");
      mcpservetest::SyncWrite(rules() / "quorbel-skills.mdc", "half-written");
      mcpservetest::SyncWrite(work() / "plugins/mine/plugin.json", "half-written");
    });
    std::string backups = killed->root();
    killed->keep();
    return backups;
  });
  ASSERT_TRUE(root.starts_with(backups().string())) << root;
  // A container takes the rules folder meanwhile.
  ASSERT_EQ(::chown(rules().c_str(), 0, 0), 0);

  std::string blocked = sync(kGood);
  EXPECT_TRUE(
      blocked.starts_with("workspace Skill synchronization blocked: restore an "
                          "interrupted synchronization: "))
      << blocked;
  EXPECT_NE(blocked.find(rules().string() + "/team.mdc was not restored: "), std::string::npos)
      << blocked;
  EXPECT_TRUE(blocked.ends_with("; its backups stay in " + root +
                                " and the next synchronization restores them first"))
      << blocked;
  EXPECT_EQ(testsupport::ReadFileText(rules() / "team.mdc"), "half-written") << "nothing lost";
  EXPECT_EQ(testsupport::ReadFileText(work() / "plugins/mine/plugin.json"), "{}")
      << "every other path is put back meanwhile";
  EXPECT_TRUE(fs::exists(root));
  EXPECT_TRUE(fs::exists(record));

  testsupport::GiveToUnprivileged(rules());
  EXPECT_EQ(sync(kGood), "ok");
  expectUnchanged(before);
  EXPECT_EQ(testsupport::ReadFileText(rules() / "quorbel-skills.mdc").value_or("").find("half"),
            std::string::npos)
      << "what the killed synchronization wrote is gone";
  expectNoBackupsLeft();
}

// A rollback that cannot finish (an append-only Skill root keeps the Skill written into it)
// keeps its backups for the next synchronisation, and the user works on meanwhile: the
// next one undoes only what the failed one wrote, with the obstacle still there and once
// it is gone, keeps every entry of the user's byte for byte, and names them.
TEST_F(WorkspaceSyncObstacleTest, TheUsersLaterWorkOutlastsAnUnfinishedRollback) {
  if (::geteuid() != 0) GTEST_SKIP() << "setting the append-only flag (chattr +a) needs root";
  fs::path devin = layout().skillRoot("devin", /*projectLocal=*/true);
  fs::create_directories(devin);
  testsupport::GiveToUnprivileged(work());
  appendOnly_ = devin;
  setFlag(devin, FS_APPEND_FL, true);
  if (!hasFlag(devin, FS_APPEND_FL))
    GTEST_SKIP() << "the file system here does not take the append-only flag (chattr +a)";

  std::string failed = sync(kGoodThenFailing);
  EXPECT_TRUE(failed.starts_with("workspace Skill synchronization failed: ")) << failed;
  EXPECT_NE(failed.find("(rollback failed: not every backed-up path could be put back: " +
                        (devin / "k1").string() + " was not restored: "),
            std::string::npos)
      << failed;
  std::map<std::string, seenEntry> theirs = workAsTheUser();

  std::string blocked = sync(kGood);
  EXPECT_TRUE(
      blocked.starts_with("workspace Skill synchronization blocked: restore an interrupted "
                          "synchronization: not every backed-up path could be put back: " +
                          (devin / "k1").string() + " was not restored: "))
      << blocked;
  expectLaterWorkNamed(blocked);
  expectUnchanged(theirs);
  EXPECT_FALSE(fs::exists(work() / ".claude/skills/quorbel/k1")) << "the rest is undone";

  setFlag(devin, FS_APPEND_FL, false);
  std::string synced = sync(kGood);
  EXPECT_TRUE(
      synced.starts_with("ok\n[quorbel] warning: an interrupted synchronization was "
                         "undone, and kept as changed since the backups were taken: "))
      << synced;
  expectLaterWorkNamed(synced);
  expectUnchanged(theirs);
  expectBackupsKeptForTheUser(synced);
  EXPECT_TRUE(fs::exists(work() / ".claude/skills/quorbel/k1/SKILL.md"));
  EXPECT_FALSE(fs::exists(record()));
}

// Killed at any change it makes (while backing up, writing, restoring or removing its
// backups), a failing synchronisation leaves what the next one puts back: the user's
// files, another user's folder and a name that is not UTF-8 among them, are byte-exact
// after every kill.
TEST_F(WorkspaceSyncObstacleTest, AKillAtAnyStepLosesNothing) {
  obstacleSite site{rules(), immutable_, env_};
  for (const ObstacleCase& c : kObstacleCases) {
    if (std::string_view(c.name) != "RootOwnedFolder" && std::string_view(c.name) != "NameNotUTF8")
      continue;
    if (std::optional<std::string> cannot = c.place(site)) GTEST_SKIP() << *cannot;
  }
  std::map<std::string, seenEntry> before = seeAll(work());
  const std::vector<fs::path> watched = {backups(), layout().runtimeRoot(), rules(),
                                         rules() / "sub", work() / ".claude/skills/quorbel"};
  int nth = killAtEachChange(kFailing, {watched}, /*stride=*/1, [&] {
    ASSERT_EQ(sync(kGood), "ok");
    expectUnchanged(before);
    EXPECT_FALSE(fs::exists(record()));
    // A kill between the backup folder's making and its record leaves it empty and named
    // nowhere; nothing of the user's is ever in a folder no record names.
    for (const std::string& left : testsupport::DirEntries(backups()))
      EXPECT_TRUE(testsupport::DirEntries(backups() / left).empty()) << left;
  });
  EXPECT_GT(nth, 10) << "kills came at many steps";
}

// Whether the record left at `record` says the work directory may have changed.
bool changesMayHaveBegun(const std::string& record) {
  std::optional<std::string> text = testsupport::ReadFileText(record);
  if (!text) return false;
  json parsed = json::parse(*text, nullptr, /*allow_exceptions=*/false);
  return parsed.is_object() && parsed.value("may_have_changed", false);
}

// Killed at every other change it makes (taking its backups, writing, rolling back,
// removing its backups), a synchronisation leaves what the next one undoes; the user works
// on meanwhile, and the next one keeps every entry of theirs byte for byte and names them
// whenever the killed one may have begun changing the work directory.
TEST_F(WorkspaceSyncObstacleTest, TheUsersLaterWorkOutlastsAKill) {
  const std::vector<fs::path> watched = {backups(), layout().runtimeRoot(), rules(),
                                         work() / ".claude/skills/quorbel", work() / "plugins"};
  int named = 0;
  // AKillAtAnyStepLosesNothing kills at each one; here every other keeps the time in bounds.
  killAtEachChange(
      kGoodThenFailing, {watched}, /*stride=*/2,
      [&] {
        bool begun = changesMayHaveBegun(record());
        std::map<std::string, seenEntry> theirs = workAsTheUser();

        std::string answer = sync(kGood);
        EXPECT_TRUE(answer.starts_with("ok")) << answer;
        expectUnchanged(theirs);
        if (begun) {
          expectLaterWorkNamed(answer);
          expectBackupsKeptForTheUser(answer);
          ++named;
        }
        EXPECT_FALSE(fs::exists(record()));
      },
      [&] { makeWorkspace(); });
  EXPECT_GT(named, 5) << "kills came at many steps after the backups";
}

INSTANTIATE_TEST_SUITE_P(Table, WorkspaceSyncObstacleTableTest, testing::ValuesIn(kObstacleCases),
                         [](const auto& row) { return std::string(row.param.name); });

}  // namespace
