// sync_workspace with "project_local" against the fake backend: Skills written into the
// work directory with backups taken first and put back on failure.
#include <poll.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/concurrency/context.h"
#include "base/system/fd.h"
#include "mcpserve/files/remove_tree.h"
#include "mcpserve/runtime/project_settings.h"
#include "mcpserve/skills/workspace_sync.h"
#include "mcpserve/skills/workspace_sync_backup.h"
#include "mcpserve/skills/workspace_sync_failure.h"
#include "mcpserve/skills/workspace_sync_leftovers.h"
#include "mcpserve/skills/workspace_sync_project_local.h"
#include "runtime_tool_harness.h"
#include "support/files.h"
#include "support/temp_dir.h"
#include "support/unprivileged.h"
#include "sync_changes.h"

namespace {

using nlohmann::json;
namespace fs = std::filesystem;

class WorkspaceSyncProjectLocalTest : public mcpservetest::RuntimeToolTest {
 protected:
  // The temporary folder is reached through a link, as macOS's is: the backups must still
  // be taken along a path without one.
  void SetUp() override {
    fs::create_directory_symlink(backups_.path(), link_.path() / "tmp");
    env_.Set("TMPDIR", (link_.path() / "tmp").string());
    RuntimeToolTest::SetUp();
  }
  // The resolution lists these Skills, each with the given files.
  void resolveSkills(const std::vector<std::pair<std::string, json>>& skills) {
    json listed = json::array();
    for (const auto& [id, files] : skills) {
      listed.push_back({{"id", id}, {"slug", id}, {"description", "about " + id}});
      workspaces().PutSkillFiles(id, files);
    }
    workspaces().SetResolution({{"skills", listed}});
  }
  base::Result<json> sync() { return call("sync_workspace", {{"project_local", true}}); }
  fs::path settings() const {
    return mcpserve::projectSettingsPath(work().string(), mcpserve::ProjectLocal::Yes);
  }
  static json skillFile(const std::string& content) {
    return json::array({{{"path", "SKILL.md"}, {"content", content}}});
  }
  // A Skill whose second file the writer refuses ("unsafe path in skill: ../escape"), after
  // its SKILL.md was written.
  static json escapingFiles(const std::string& content) {
    return json::array(
        {{{"path", "SKILL.md"}, {"content", content}}, {{"path", "../escape"}, {"content", "x"}}});
  }
  std::string record() const { return layout().runtimeRoot() + "/.workspace-sync-backup.json"; }
  std::string ledger() const { return layout().runtimeRoot() + "/.workspace-sync-written.json"; }
  // Takes the backups as a call does, lets `write` change the work directory, and leaves
  // both behind as a call killed then would. Gives the backup folder.
  std::string killedSync(const std::function<void()>& write) {
    std::vector<std::string> paths;
    for (std::string_view target : mcpserve::kWorkspaceSyncTargets)
      paths.push_back(layout().skillRoot(target, true));
    for (const char* path : {"plugins", ".agents/plugins", ".cursor/rules"})
      paths.push_back((work() / path).string());
    paths.push_back(settings().string());
    auto killed =
        mcpserve::workspaceSyncTransaction::Begin(base::Context::Background(), paths, record());
    if (!killed) ADD_FAILURE() << killed.error().message();
    if (!killed) return "";
    std::string root = killed->root();
    mcpservetest::AsTheSync(*killed, write);
    killed->keep();
    return root;
  }

  testsupport::TempDir backups_;
  testsupport::TempDir link_;
};

TEST_F(WorkspaceSyncProjectLocalTest, AddsSkillsAndKeepsOnesNoLongerListed) {
  fs::create_directories(work() / ".claude/skills/quorbel/old");
  testsupport::WriteFileText(work() / ".claude/skills/quorbel/old/SKILL.md", "# old");
  fs::create_directories(layout().runtimeRoot());
  testsupport::WriteFileText(layout().runtimeRoot() + "/.workspace-sync-failure.json", "{}\n");
  resolveSkills({{"k1", skillFile("# one")}});

  auto result = sync();
  ASSERT_TRUE(result) << result.error().message();
  EXPECT_EQ(*result, (json{{"installed_skills", {"k1"}},
                           {"scope_role_ids", json::array()},
                           {"resolution_error", ""}}));
  EXPECT_EQ(testsupport::DirEntries(work() / ".claude/skills/quorbel"),
            (std::vector<std::string>{"k1", "old"}));
  EXPECT_EQ(testsupport::ReadFileText(work() / ".opencode/skills/k1/SKILL.md"),
            "---\nname: \"k1\"\ndescription: \"about k1\"\n---\n\n# one");
  EXPECT_TRUE(fs::exists(work() / "plugins/k1/.codex-plugin/plugin.json"));
  EXPECT_TRUE(fs::exists(work() / ".cursor/rules/quorbel-skills.mdc"));
  EXPECT_EQ(json::parse(testsupport::ReadFileText(settings()).value())["skills"], json({"k1"}));
  EXPECT_TRUE(fs::exists(layout().runtimeRoot() + "/.workspace-sync-failure.json"))
      << "an earlier marker stays";
  EXPECT_EQ(testsupport::ReadFileText(work() / ".claude/skills/quorbel/old/SKILL.md"), "# old");
  EXPECT_FALSE(fs::exists(layout().mcpConfigPath("claude"))) << "no MCP entry";
  EXPECT_FALSE(fs::exists(layout().skillCatalogPath("claude"))) << "no catalogue";
  EXPECT_TRUE(testsupport::DirEntries(backups_.path()).empty()) << "the backups are gone";
}

TEST_F(WorkspaceSyncProjectLocalTest, FailureMidwayPutsTheBackupsBackAndEmptiesSkills) {
  fs::path claude = work() / ".claude/skills/quorbel";
  fs::create_directories(claude / "old");
  testsupport::WriteFileText(claude / "old/SKILL.md", "# old");
  fs::permissions(claude / "old", fs::perms::owner_all | fs::perms::group_read);
  fs::create_directories(settings().parent_path());
  testsupport::WriteFileText(settings(), R"({"apis": ["a"], "skills": ["old"]})");
  fs::permissions(settings(),
                  fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
  // The second Skill fails after the first was written into every root.
  resolveSkills({{"k1", skillFile("# one")}, {"k2", escapingFiles("# two")}});

  auto failed = sync();
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(),
            "workspace Skill synchronization failed: unsafe path in skill: ../escape");
  EXPECT_EQ(testsupport::DirEntries(claude), std::vector<std::string>{"old"});
  EXPECT_EQ(testsupport::ReadFileText(claude / "old/SKILL.md"), "# old");
  EXPECT_EQ(testsupport::ModeOf(claude / "old"), 0740u);
  EXPECT_FALSE(fs::exists(work() / "plugins")) << "it did not exist before";
  EXPECT_FALSE(fs::exists(work() / ".cursor/rules/quorbel-skills.mdc"));
  for (const char* root : {".codex/skills/quorbel", ".cursor/skills/quorbel", ".opencode/skills"}) {
    EXPECT_TRUE(fs::is_directory(work() / root)) << root << ": every root is present";
    EXPECT_TRUE(testsupport::DirEntries(work() / root).empty()) << root;
  }
  EXPECT_EQ(testsupport::ReadFileText(settings()),
            "{\n  \"apis\": [\n    \"a\"\n  ],\n  \"skills\": []\n}\n");
  EXPECT_EQ(testsupport::ModeOf(settings()), 0640u) << "the file keeps its permission bits";
  EXPECT_TRUE(testsupport::DirEntries(backups_.path()).empty());
}

TEST_F(WorkspaceSyncProjectLocalTest, FailureLeavesTheFailureMarkerAsItWas) {
  struct Case {
    const char* name;
    std::optional<std::string> earlierMarker;
  } cases[] = {{"NoMarker", std::nullopt}, {"EarlierMarkerStays", "{\"status\": \"failed\"}\n"}};
  std::string marker = layout().runtimeRoot() + "/.workspace-sync-failure.json";
  resolveSkills({{"k1", json::array({{{"path", "SKILL.md"}, {"content", "# one"}},
                                     {{"path", "/absolute"}, {"content", "x"}}})}});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.earlierMarker) {
      fs::create_directories(layout().runtimeRoot());
      testsupport::WriteFileText(marker, *c.earlierMarker);
    }
    auto failed = sync();
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().message(),
              "workspace Skill synchronization failed: unsafe path in skill: /absolute");
    EXPECT_EQ(testsupport::ReadFileText(marker), c.earlierMarker);
  }
}

// A process killed mid-way leaves half-written Skills in the work directory and its
// backups in the temporary folder; the next call puts the work directory back first.
TEST_F(WorkspaceSyncProjectLocalTest, TheNextCallRestoresAnInterruptedSyncAndRemovesItsBackups) {
  fs::path claude = work() / ".claude/skills/quorbel";
  fs::create_directories(claude / "old");
  testsupport::WriteFileText(claude / "old/SKILL.md", "# old");
  std::string record = this->record();
  killedSync([&] {
    mcpservetest::SyncMakeFolder(claude / "half");
    mcpservetest::SyncWrite(claude / "old/SKILL.md", "# half-written");
  });
  ASSERT_EQ(testsupport::DirEntries(backups_.path()).size(), 1u);

  resolveSkills({{"k1", skillFile("# one")}});
  auto result = sync();
  ASSERT_TRUE(result) << result.error().message();
  EXPECT_EQ(testsupport::DirEntries(claude), (std::vector<std::string>{"k1", "old"}))
      << "what the killed call wrote is gone";
  EXPECT_EQ(testsupport::ReadFileText(claude / "old/SKILL.md"), "# old");
  EXPECT_TRUE(testsupport::DirEntries(backups_.path()).empty()) << "no backups left behind";
  EXPECT_FALSE(fs::exists(record));
}

// Killed while taking its backups, a call has written nothing: its backups only go.
TEST_F(WorkspaceSyncProjectLocalTest, TheNextCallRemovesBackupsLeftBeforeAnyWrite) {
  fs::path left = fs::canonical(backups_.path()) / "quorbel-mcp-sync-left";
  fs::create_directories(left / "0/half-copied");
  fs::permissions(left, fs::perms::owner_all);  // As mkdtemp made it.
  std::string record = layout().runtimeRoot() + "/.workspace-sync-backup.json";
  fs::create_directories(layout().runtimeRoot());
  testsupport::WriteFileText(record, R"({"backup": ")" + left.string() +
                                         R"(", "may_have_changed": false, "entries": []})");
  resolveSkills({{"k1", skillFile("# one")}});
  auto result = sync();
  ASSERT_TRUE(result) << result.error().message();
  EXPECT_TRUE(testsupport::DirEntries(backups_.path()).empty());
  EXPECT_FALSE(fs::exists(record));

  // A record naming something else is never acted on, and it does not block later calls.
  std::string aside = layout().runtimeRoot() + "/.workspace-sync-backup.unrestored.json";
  testsupport::WriteFileText(record, R"({"backup": "/etc", "may_have_changed": true})");
  auto blocked = sync();
  ASSERT_FALSE(blocked);
  EXPECT_EQ(blocked.error().message(),
            "workspace Skill synchronization blocked: restore an interrupted synchronization: "
            "backups to restore cannot be verified, nothing was restored: backup record " +
                record +
                " names other backups than this workspace's synchronization takes; the work "
                "directory stays as that synchronization left it, and its record is set aside "
                "as " +
                aside + " so that the next synchronization proceeds");
  EXPECT_TRUE(fs::exists("/etc/hostname"));
  EXPECT_TRUE(fs::exists(aside));
  auto next = sync();
  ASSERT_TRUE(next) << next.error().message();
}

TEST_F(WorkspaceSyncProjectLocalTest, ALinkAmongTheBackupsBlocksTheSync) {
  fs::create_directories(work() / "plugins");
  fs::create_symlink("/etc", work() / "plugins/linked");
  resolveSkills({{"k1", skillFile("# one")}});
  auto blocked = sync();
  ASSERT_FALSE(blocked);
  EXPECT_EQ(blocked.error().message(),
            "workspace Skill synchronization blocked: refusing to copy symlink during workspace "
            "transaction: " +
                (work() / "plugins/linked").string());
  EXPECT_FALSE(fs::exists(work() / ".claude/skills/quorbel")) << "no Skill root made";
  EXPECT_FALSE(fs::exists(settings()));
  EXPECT_TRUE(testsupport::DirEntries(backups_.path()).empty());
}

// A killed call's backups may not be what it took by the next call: gone (a reboot that
// empties a memory-backed temporary folder), emptied by a cleaner of old temporary files,
// or replaced by someone else's folder, a link or a file. Nothing can be put back then:
// the user's files stay as they are, nothing planted is copied, the record is set aside for
// them, and the call after proceeds.
TEST_F(WorkspaceSyncProjectLocalTest, BackupsNotAsTakenLeaveTheFilesAlone) {
  const std::pair<const char*, const char*> own[] = {
      {".cursor/rules/team.mdc", "team rules"},
      {"plugins/mine/plugin.json", "{}"},
      {".agents/plugins/marketplace.json", R"({"plugins": []})"},
      {".opencode/skills/own/SKILL.md", "# own opencode"},
      {".devin/skills/own/SKILL.md", "# own devin"}};
  // A copy of the backups with a file planted among them, in the backup folder's place.
  auto replaceWithPlanted = [](const fs::path& root, fs::perms perms) {
    fs::path copy = root.string() + "-planted";
    fs::copy(root, copy, fs::copy_options::recursive);
    testsupport::WriteFileText(copy / "9/planted.mdc", "planted");
    fs::remove_all(root);
    fs::rename(copy, root);
    fs::permissions(root, perms);
  };
  struct Case {
    const char* name;
    std::function<void(const fs::path& root)> tamper;
    std::string want;  // Said of the backup folder, after its path.
    bool needsRoot = false;
  } cases[] = {
      {"OneBackupGone", [](const fs::path& root) { fs::remove_all(root / "9"); },
       "/9 (backup of " + (work() / ".cursor/rules").string() + ") cannot be read"},
      {"TheWholeFolderGone", [](const fs::path& root) { fs::remove_all(root); }, " is missing"},
      {"FilesGoneFoldersStay",
       [](const fs::path& root) {
         for (const auto& entry : fs::recursive_directory_iterator(root))
           if (entry.is_regular_file()) fs::remove(entry.path());
       },
       "/9/team.mdc is missing"},
      {"AnotherUsersFolder",
       [&](const fs::path& root) {
         replaceWithPlanted(root, fs::perms::owner_all);
         testsupport::GiveToUnprivileged(root);
       },
       " belongs to another user (uid 65534)", /*needsRoot=*/true},
      {"AFolderOpenToOthers",
       [&](const fs::path& root) { replaceWithPlanted(root, fs::perms::all); },
       " is open to other users (mode 0777)"},
      {"ALink",
       [](const fs::path& root) {
         fs::remove_all(root);
         fs::create_directory_symlink("/etc", root);
       },
       " is a symbolic link"},
      {"AFile",
       [](const fs::path& root) {
         fs::remove_all(root);
         testsupport::WriteFileText(root, "x");
       },
       " is not a folder"},
  };
  resolveSkills({{"k1", skillFile("# one")}});
  int setAside = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.needsRoot && ::geteuid() != 0) continue;  // Giving a folder away needs root.
    // Each record set aside keeps the ones before.
    std::string aside = layout().runtimeRoot() + "/.workspace-sync-backup.unrestored" +
                        (setAside++ == 0 ? "" : "-" + std::to_string(setAside)) + ".json";
    for (const auto& [path, text] : own) {
      fs::create_directories((work() / path).parent_path());
      testsupport::WriteFileText(work() / path, text);
    }
    std::string root = killedSync([&] {
      mcpservetest::SyncWrite(work() / ".cursor/rules/quorbel-skills.mdc", "half-written");
    });
    c.tamper(root);

    auto blocked = sync();
    ASSERT_FALSE(blocked);
    std::string message = blocked.error().message();
    EXPECT_TRUE(message.starts_with(
        "workspace Skill synchronization blocked: restore an interrupted synchronization: "
        "backups to restore cannot be verified, nothing was restored: "))
        << message;
    EXPECT_NE(message.find(root + c.want), std::string::npos) << message;
    EXPECT_TRUE(message.ends_with(
        "; the work directory stays as that synchronization left it, and its record is set "
        "aside as " +
        aside + " so that the next synchronization proceeds"))
        << message;
    for (const auto& [path, text] : own)
      EXPECT_EQ(testsupport::ReadFileText(work() / path), text) << path;
    EXPECT_EQ(testsupport::ReadFileText(work() / ".cursor/rules/quorbel-skills.mdc"),
              "half-written")
        << "nothing at all was touched";
    EXPECT_FALSE(fs::exists(work() / ".cursor/rules/planted.mdc"));
    EXPECT_FALSE(fs::exists(record()));
    EXPECT_NE(testsupport::ReadFileText(aside).value_or("").find(root), std::string::npos)
        << "the record set aside names the backups that are left";

    auto next = sync();
    ASSERT_TRUE(next) << next.error().message();
    for (const auto& [path, text] : own)  // The marketplace gains the new Skill's entry.
      EXPECT_TRUE(fs::exists(work() / path)) << path;
    EXPECT_TRUE(fs::exists(work() / ".claude/skills/quorbel/k1/SKILL.md"));
    EXPECT_FALSE(fs::exists(work() / ".cursor/rules/planted.mdc"));
    fs::remove_all(root);
  }
}

// Each refused restore sets its record aside under a name of its own: an earlier one,
// naming backups that hold the user's originals, is never replaced.
TEST_F(WorkspaceSyncProjectLocalTest, EveryRecordSetAsideIsKept) {
  resolveSkills({{"k1", skillFile("# one")}});
  std::vector<std::string> roots, asides;
  for (int i = 0; i < 3; ++i) {
    std::string root = killedSync([&] {
      mcpservetest::SyncWrite(work() / ".cursor/rules/quorbel-skills.mdc", "half-written");
    });
    fs::remove_all(root);
    auto blocked = sync();
    ASSERT_FALSE(blocked);
    std::string message = blocked.error().message();
    std::size_t at = message.find("set aside as ");
    std::size_t end = message.find(" so that", at);
    ASSERT_NE(end, std::string::npos) << message;
    at += std::string("set aside as ").size();
    roots.push_back(root);
    asides.push_back(message.substr(at, end - at));
  }
  std::vector<std::string> found;
  for (const std::string& name : testsupport::DirEntries(layout().runtimeRoot()))
    if (name.starts_with(".workspace-sync-backup.unrestored")) found.push_back(name);
  EXPECT_EQ(found.size(), 3u) << "every record set aside is kept";
  for (std::size_t i = 0; i < asides.size(); ++i)
    EXPECT_NE(testsupport::ReadFileText(asides[i]).value_or("").find(roots[i]), std::string::npos)
        << asides[i] << " names the backups it was set aside for";
}

// A record written before backups were recorded entry by entry names no digests to check
// its backups by: they are left alone like backups that do not match.
TEST_F(WorkspaceSyncProjectLocalTest, ARecordWithoutDigestsIsSetAside) {
  fs::create_directories(work() / "plugins/mine");
  testsupport::WriteFileText(work() / "plugins/mine/plugin.json", "{}");
  std::string root = killedSync([] {});
  json old = json::parse(testsupport::ReadFileText(record()).value());
  for (json& entry : old["entries"]) entry.erase("contents");
  testsupport::WriteFileText(record(), old.dump());
  testsupport::WriteFileText(work() / "plugins/mine/plugin.json", "changed since");

  resolveSkills({{"k1", skillFile("# one")}});
  auto blocked = sync();
  ASSERT_FALSE(blocked);
  EXPECT_NE(blocked.error().message().find(root + "/7 (backup of " + (work() / "plugins").string() +
                                           ") was recorded without the digests to check it by"),
            std::string::npos)
      << blocked.error().message();
  EXPECT_EQ(testsupport::ReadFileText(work() / "plugins/mine/plugin.json"), "changed since");
  auto next = sync();
  ASSERT_TRUE(next) << next.error().message();
  fs::remove_all(root);
}

// A run with another temporary folder than the killed call's still restores from the
// backups that call took, and removes them.
TEST_F(WorkspaceSyncProjectLocalTest, AnotherTemporaryFolderStillRestoresAnInterruptedSync) {
  fs::path claude = work() / ".claude/skills/quorbel";
  fs::create_directories(claude / "old");
  testsupport::WriteFileText(claude / "old/SKILL.md", "# old");
  killedSync([&] { mcpservetest::SyncWrite(claude / "old/SKILL.md", "# half-written"); });
  testsupport::TempDir other;
  env_.Set("TMPDIR", other.path().string());

  resolveSkills({{"k1", skillFile("# one")}});
  auto result = sync();
  ASSERT_TRUE(result) << result.error().message();
  EXPECT_EQ(testsupport::ReadFileText(claude / "old/SKILL.md"), "# old");
  // The other temporary folder lies in the first one (TempDir makes it in TMPDIR).
  EXPECT_EQ(testsupport::DirEntries(backups_.path()),
            std::vector<std::string>{other.path().filename().string()})
      << "the old backups are gone";
  EXPECT_TRUE(testsupport::DirEntries(other.path()).empty());
}

// Names need not be UTF-8: a rule, a folder and the temporary folder itself named in
// another encoding are backed up under their own bytes, so the next call puts a killed
// call's changes back byte for byte.
TEST_F(WorkspaceSyncProjectLocalTest, NamesThatAreNotUTF8AreRestoredByteForByte) {
  fs::path rules = work() / ".cursor/rules";
  const std::string rule = "caf\xe9.mdc";
  const std::string folder = "d\xff\xfe";
  fs::create_directories(rules / folder);
  testsupport::WriteFileText(rules / rule, "latin-1 rules");
  testsupport::WriteFileText(rules / folder / "x\x80.mdc", "nested");
  fs::path claude = work() / ".claude/skills/quorbel";
  fs::create_directories(claude / "own");
  testsupport::WriteFileText(claude / "own/SKILL.md", "# own");
  fs::path temporary = backups_.path() / "tmp\xe9";
  fs::create_directory(temporary);
  env_.Set("TMPDIR", temporary.string());
  killedSync([&] {
    mcpservetest::SyncWrite(claude / "own/SKILL.md", "# overwritten");
    mcpservetest::SyncWrite(rules / rule, "overwritten");
    mcpservetest::SyncWrite(rules / folder / "x\x80.mdc", "overwritten");
  });

  resolveSkills({{"k1", skillFile("# one")}});
  auto result = sync();
  ASSERT_TRUE(result) << result.error().message();
  EXPECT_EQ(testsupport::ReadFileText(claude / "own/SKILL.md"), "# own");
  EXPECT_EQ(testsupport::ReadFileText(rules / rule), "latin-1 rules");
  EXPECT_EQ(testsupport::ReadFileText(rules / folder / "x\x80.mdc"), "nested");
  EXPECT_EQ(testsupport::DirEntries(rules),
            (std::vector<std::string>{rule, folder, "quorbel-skills.mdc"}));
  EXPECT_TRUE(testsupport::DirEntries(temporary).empty()) << "no backups left behind";
  EXPECT_FALSE(fs::exists(record()));
}

// A temporary folder inside a folder the synchronisation backs up would be copied into its
// own backup without end: the call is refused before anything changes. The call's deadline
// only bounds a call that does not refuse.
TEST_F(WorkspaceSyncProjectLocalTest, ATemporaryFolderInsideTheSyncedFoldersIsRefused) {
  struct Case {
    const char* name;
    const char* temporary;  // Below the work directory.
    const char* inside;     // The synced folder it lies in; null when it lies in none.
  } cases[] = {
      {"TheRulesFolderItself", ".cursor/rules", ".cursor/rules"},
      {"BelowPlugins", "plugins/tmp", "plugins"},
      {"BelowASkillRoot", ".claude/skills/quorbel/own/tmp", ".claude/skills/quorbel"},
      {"BesideTheSyncedFolders", ".cursor/tmp", nullptr},
  };
  const std::pair<const char*, const char*> own[] = {
      {".cursor/rules/team.mdc", "team rules"},
      {"plugins/mine/plugin.json", "{}"},
      {".claude/skills/quorbel/own/SKILL.md", "# own"}};
  resolveSkills({{"k1", skillFile("# one")}});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (const auto& [path, text] : own) {
      fs::create_directories((work() / path).parent_path());
      testsupport::WriteFileText(work() / path, text);
    }
    fs::path temporary = work() / c.temporary;
    fs::create_directories(temporary);
    env_.Set("TMPDIR", temporary.string());
    auto [ctx, cancel] =
        base::Scoped(base::WithTimeout(base::Context::Background(), std::chrono::seconds(30)));
    auto result = call("sync_workspace", {{"project_local", true}}, ctx);
    if (c.inside == nullptr) {
      ASSERT_TRUE(result) << result.error().message();
      EXPECT_TRUE(testsupport::DirEntries(temporary).empty());
      fs::remove_all(temporary);
      continue;
    }
    ASSERT_FALSE(result);
    ASSERT_EQ(result.error().message(),
              "workspace Skill synchronization blocked: the temporary folder " +
                  fs::canonical(temporary).string() + " lies inside " +
                  (work() / c.inside).string() +
                  ", which the synchronization backs up; set TMPDIR to a folder outside it");
    for (const auto& [path, text] : own)
      EXPECT_EQ(testsupport::ReadFileText(work() / path), text) << path;
    for (const std::string& name : testsupport::DirEntries(temporary))
      EXPECT_FALSE(name.starts_with("quorbel-mcp-sync-")) << "no backup folder made";
    EXPECT_FALSE(fs::exists(work() / ".cursor/rules/quorbel-skills.mdc")) << "nothing written";
    EXPECT_FALSE(fs::exists(record()));
    fs::remove_all(temporary);
  }
}

// A folder the user made read-only does not keep its backup from being removed, and a
// failed synchronisation gives it back its own bits.
TEST_F(WorkspaceSyncProjectLocalTest, AReadOnlyFolderIsBackedUpAndPutBackAsItWas) {
  fs::path ro = work() / ".cursor/rules/ro";
  fs::create_directories(ro);
  testsupport::WriteFileText(ro / "r.mdc", "rules");
  fs::permissions(ro, fs::perms::owner_read | fs::perms::owner_exec | fs::perms::group_read |
                          fs::perms::group_exec | fs::perms::others_read | fs::perms::others_exec);
  resolveSkills({{"k1", skillFile("# one")}});
  for (int i = 0; i < 2; ++i) {
    auto result = sync();
    ASSERT_TRUE(result) << result.error().message();
  }
  resolveSkills({{"bad", escapingFiles("# bad")}});
  ASSERT_FALSE(sync());
  EXPECT_EQ(testsupport::ModeOf(ro), 0555u);
  EXPECT_EQ(testsupport::ReadFileText(ro / "r.mdc"), "rules");
  EXPECT_TRUE(testsupport::DirEntries(backups_.path()).empty());
}

std::string repeated(const std::string& part, int times) {
  std::string whole;
  for (int i = 0; i < times; ++i) whole += part;
  return whole;
}

// A Skill file path that the writer accepts, longer than the system's path limit, is
// backed up and put back by every later call.
TEST_F(WorkspaceSyncProjectLocalTest, ASkillPathBeyondThePathLimitIsSyncedAgain) {
  std::string folders = repeated(std::string(200, 'n') + "/", 25);
  json files = json::array({{{"path", "SKILL.md"}, {"content", "# long"}},
                            {{"path", folders + "notes.md"}, {"content", "deep notes"}}});
  resolveSkills({{"long", files}});
  auto first = sync();
  ASSERT_TRUE(first) << first.error().message();
  auto again = sync();
  ASSERT_TRUE(again) << again.error().message();

  resolveSkills({{"long", files}, {"bad", escapingFiles("# bad")}});
  auto failed = sync();
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(),
            "workspace Skill synchronization failed: unsafe path in skill: ../escape");
  for (const char* root :
       {".claude/skills/quorbel/long/", ".opencode/skills/long/", "plugins/long/skills/long/"})
    EXPECT_EQ(testsupport::ReadFileBeneath(work(), root + folders + "notes.md"), "deep notes")
        << root << ": put back from its backup";
  EXPECT_TRUE(testsupport::DirEntries(backups_.path()).empty());
  // The temporary folders' own cleanup walks by full path.
  EXPECT_FALSE(mcpserve::removeTree(work().string()));
}

// The Skill s0 with its file "ref", or with "ref" a folder holding "a.md".
json refAsAFile() {
  return json::array(
      {{{"path", "SKILL.md"}, {"content", "# s0"}}, {{"path", "ref"}, {"content", "ref file"}}});
}
json refAsAFolder() {
  return json::array({{{"path", "SKILL.md"}, {"content", "# s0"}},
                      {{"path", "ref/a.md"}, {"content", "a below ref"}}});
}

// Where the Skill s0 lies in three of its roots.
const char* const kSkillFolders[] = {".claude/skills/quorbel/s0", ".opencode/skills/s0",
                                     "plugins/s0/skills/s0"};

// The Skill s0 in each of kSkillFolders below `work` holds "ref" as `files` (refAsAFile or
// refAsAFolder) has it.
void expectRef(const fs::path& work, const json& files, const char* when) {
  const json& ref = files[1];
  for (const char* folder : kSkillFolders)
    EXPECT_EQ(testsupport::ReadFileText(work / folder / ref["path"].get<std::string>()),
              ref["content"].get<std::string>())
        << folder << ", " << when;
}

// A Skill whose file became a folder, and back again, is synced each time: what an earlier
// synchronisation wrote there, unchanged since, makes way; a failure later on puts it back.
TEST_F(WorkspaceSyncProjectLocalTest, ASkillsFileThatBecameAFolderIsSyncedAgain) {
  struct Step {
    const char* name;
    json files;
    const char* inRef;  // What "ref" holds: its text, or the text of "ref/a.md".
    bool folder;
  } steps[] = {{"AFile", refAsAFile(), "ref file", false},
               {"NowAFolder", refAsAFolder(), "a below ref", true},
               {"AFileAgain", refAsAFile(), "ref file", false},
               {"AFolderAgain", refAsAFolder(), "a below ref", true}};
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    resolveSkills({{"s0", step.files}});
    auto result = sync();
    ASSERT_TRUE(result) << result.error().message();
    for (const char* folder : kSkillFolders)
      EXPECT_EQ(testsupport::ReadFileText(work() / folder / (step.folder ? "ref/a.md" : "ref")),
                step.inRef)
          << folder;
    EXPECT_EQ(json::parse(testsupport::ReadFileText(settings()).value())["skills"], json({"s0"}));
    EXPECT_TRUE(testsupport::DirEntries(backups_.path()).empty());
  }

  // Replaced, then the synchronisation fails: the folder is back as it was.
  resolveSkills({{"s0", refAsAFile()}, {"bad", escapingFiles("# bad")}});
  auto failed = sync();
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(),
            "workspace Skill synchronization failed: unsafe path in skill: ../escape");
  for (const char* folder : kSkillFolders) {
    EXPECT_EQ(testsupport::ReadFileText(work() / folder / "ref/a.md"), "a below ref") << folder;
    EXPECT_EQ(testsupport::ModeOf(work() / folder / "ref"), 0700u) << folder;
  }
  EXPECT_TRUE(testsupport::DirEntries(backups_.path()).empty());
}

// A synchronisation that replaced what an earlier one wrote with an entry of the other kind,
// then failed, puts that entry back still the synchronisations' own: the next one changes
// its kind as asked, and the one after changes it back.
TEST_F(WorkspaceSyncProjectLocalTest, WhatARollbackPutBackChangesKindAgain) {
  struct Case {
    const char* name;
    json synced;
    json wanted;
  } cases[] = {{"AFolderPutBackBecomesAFile", refAsAFolder(), refAsAFile()},
               {"AFilePutBackBecomesAFolder", refAsAFile(), refAsAFolder()}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(work());
    fs::create_directories(work());
    fs::remove(ledger());
    resolveSkills({{"s0", c.synced}});
    auto synced = sync();
    ASSERT_TRUE(synced) << synced.error().message();

    resolveSkills({{"s0", c.wanted}, {"bad", escapingFiles("# bad")}});
    auto failed = sync();
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().message(),
              "workspace Skill synchronization failed: unsafe path in skill: ../escape");
    expectRef(work(), c.synced, "put back");

    for (const json& files : {c.wanted, c.synced}) {
      resolveSkills({{"s0", files}});
      auto again = sync();
      ASSERT_TRUE(again) << again.error().message();
      expectRef(work(), files, "synced again");
    }
  }
}

// What stands where the Skill needs the other kind, and is not as an earlier
// synchronisation wrote it, is the user's: kept, and named in the failure.
TEST_F(WorkspaceSyncProjectLocalTest, AnEntryTheUserMadeOrChangedInTheWayIsKeptAndNamed) {
  fs::path ref = work() / ".claude/skills/quorbel/s0/ref";
  // The user removes the folder "ref" and makes one of theirs, empty, in its place.
  auto makeRefAgain = [&] {
    fs::remove_all(ref);
    fs::create_directory(ref);
    fs::permissions(ref, fs::perms::owner_all);
  };
  std::string keptAsNew = ref.string() +
                          " stands where the Skill needs a file, and is kept: no earlier "
                          "synchronization wrote it as it is now";
  struct Case {
    const char* name;
    json synced;  // What an earlier synchronisation wrote; null for none.
    std::function<void()> user;
    json wanted;
    std::string want;  // After "workspace Skill synchronization failed: ".
  } cases[] = {
      {"AFileTheUserMade", json(),
       [&] {
         fs::create_directories(ref.parent_path());
         testsupport::WriteFileText(ref, "the user's");
       },
       refAsAFolder(),
       ref.string() + " stands where the Skill needs a folder, and is kept: no earlier "
                      "synchronization wrote it as it is now"},
      {"AFileTheUserChanged", refAsAFile(), [&] { testsupport::WriteFileText(ref, "edited"); },
       refAsAFolder(),
       ref.string() + " stands where the Skill needs a folder, and is kept: no earlier "
                      "synchronization wrote it as it is now"},
      {"AFolderHoldingTheUsersFile", refAsAFolder(),
       [&] { testsupport::WriteFileText(ref / "notes.md", "the user's"); }, refAsAFile(),
       ref.string() +
           " stands where the Skill needs a file, and is kept: no earlier "
           "synchronization wrote " +
           (ref / "notes.md").string() + " as it is now"},
      {"AFolderTheUserMadeAgain", refAsAFolder(), makeRefAgain, refAsAFile(), keptAsNew},
      {"AFolderPutBackThenMadeAgainByTheUser", refAsAFolder(),
       [&] {
         resolveSkills({{"s0", refAsAFile()}, {"bad", escapingFiles("# bad")}});
         ASSERT_FALSE(sync()) << "rolled back";
         ASSERT_TRUE(fs::is_directory(ref)) << "put back";
         makeRefAgain();
       },
       refAsAFile(), keptAsNew},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(work());
    fs::create_directories(work());
    fs::remove(ledger());
    if (!c.synced.is_null()) {
      resolveSkills({{"s0", c.synced}});
      auto synced = sync();
      ASSERT_TRUE(synced) << synced.error().message();
    }
    c.user();
    std::map<std::string, std::string> theirs;
    for (const auto& entry : fs::recursive_directory_iterator(ref.parent_path()))
      if (entry.is_regular_file())
        theirs[entry.path().string()] = testsupport::ReadFileText(entry.path()).value_or("");

    resolveSkills({{"s0", c.wanted}});
    auto failed = sync();
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().message(), "workspace Skill synchronization failed: " + c.want);
    for (const auto& [path, text] : theirs) EXPECT_EQ(testsupport::ReadFileText(path), text);
    EXPECT_EQ(fs::is_directory(ref), !c.wanted[1]["path"].get<std::string>().starts_with("ref/"))
        << "kept as it was";
  }
}

// The names of the records beside the backup record that name backups left for later.
std::vector<std::string> leftoverRecordNames(const std::string& record) {
  std::vector<std::string> found;
  for (const std::string& name : testsupport::DirEntries(fs::path(record).parent_path()))
    if (name.starts_with(fs::path(record).filename().string() + ".leftover-"))
      found.push_back(name);
  return found;
}

// A call whose time is up when a killed call's backups are to be removed, however large,
// does not wait on their removal: it puts back what the killed call changed, answers, and
// leaves the backups named for afterwards.
TEST_F(WorkspaceSyncProjectLocalTest, ACleanUpThatOutlastsTheCallIsLeftForAfterTheAnswer) {
  for (int i = 0; i < 200; ++i) {
    fs::path folder = work() / "plugins" / ("p" + std::to_string(i / 20));
    fs::create_directories(folder);
    testsupport::WriteFileText(folder / ("f" + std::to_string(i) + ".json"), "{}");
  }
  std::string root =
      killedSync([&] { mcpservetest::SyncWrite(work() / "plugins/p0/f0.json", "half-written"); });
  auto [ended, cancel] = base::Scoped(base::WithCancel(base::Context::Background()));
  cancel.Cancel();

  resolveSkills({{"k1", skillFile("# one")}});
  auto stopped = mcpserve::syncWorkspaceProjectLocal(
      ended, mcpserve::RuntimeLayout::FromEnvironment(work().string()),
      {{"k1", "k1", "about k1", skillFile("# one")}});
  ASSERT_FALSE(stopped);
  EXPECT_TRUE(base::Is(stopped.error(), base::ErrCanceled)) << stopped.error().message();
  EXPECT_EQ(testsupport::ReadFileText(work() / "plugins/p0/f0.json"), "{}")
      << "what the killed call changed is put back";
  EXPECT_EQ(testsupport::DirEntries(root + "/7").size(), 10u) << "its backups are not removed";
  EXPECT_FALSE(fs::exists(record()));
  EXPECT_EQ(leftoverRecordNames(record()).size(), 1u);

  EXPECT_FALSE(mcpserve::removeLeftoverWorkspaceSyncBackups(base::Context::Background(), record()));
  EXPECT_FALSE(fs::exists(root));
  EXPECT_TRUE(leftoverRecordNames(record()).empty());
  EXPECT_TRUE(testsupport::DirEntries(backups_.path()).empty());
}

// Waits until `name` is gone from `folder`, through inotify, for at most a minute. True
// when it is gone.
bool waitUntilGone(const fs::path& folder, const std::string& name) {
  base::UniqueFd watch(::inotify_init1(IN_CLOEXEC | IN_NONBLOCK));
  if (!watch || ::inotify_add_watch(watch.Get(), folder.c_str(), IN_DELETE | IN_MOVED_FROM) < 0)
    return false;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
  while (fs::exists(folder / name)) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd ready{.fd = watch.Get(), .events = POLLIN, .revents = 0};
    (void)::poll(&ready, 1, static_cast<int>(left.count()));
    alignas(inotify_event) char buffer[4096];
    while (::read(watch.Get(), buffer, sizeof(buffer)) > 0) {
    }
  }
  return true;
}

// Backups left for later are removed by the handler after a call's answer, the lock given
// up: the next call proceeds meanwhile.
TEST_F(WorkspaceSyncProjectLocalTest, BackupsLeftForLaterAreRemovedAfterTheNextAnswer) {
  fs::create_directories(work() / "plugins/mine");
  testsupport::WriteFileText(work() / "plugins/mine/plugin.json", "{}");
  std::string root;
  {
    auto [ctx, cancel] = base::Scoped(base::WithCancel(base::Context::Background()));
    auto left =
        mcpserve::workspaceSyncTransaction::Begin(ctx, {(work() / "plugins").string()}, record());
    ASSERT_TRUE(left) << left.error().message();
    root = left->root();
    cancel.Cancel();
  }
  std::vector<std::string> leftovers = leftoverRecordNames(record());
  ASSERT_EQ(leftovers.size(), 1u);

  resolveSkills({{"k1", skillFile("# one")}});
  auto result = sync();
  ASSERT_TRUE(result) << result.error().message();
  EXPECT_TRUE(waitUntilGone(layout().runtimeRoot(), leftovers[0]));
  EXPECT_FALSE(fs::exists(root));
}

}  // namespace
