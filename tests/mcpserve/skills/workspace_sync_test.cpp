// The sync_workspace tool in its default mode against the fake backend, on real files in
// a temporary home: publishing generations, the failure marker, rollback and the lock.
#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <future>
#include <map>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/concurrency/context.h"
#include "base/system/fd.h"
#include "mcpserve/runtime/project_settings.h"
#include "mcpserve/skills/workspace_sync.h"
#include "mcpserve/skills/workspace_sync_failure.h"
#include "mcpserve/skills/workspace_sync_lock.h"
#include "runtime_tool_harness.h"
#include "support/files.h"

namespace {

using nlohmann::json;
namespace fs = std::filesystem;

// The exact catalogue text for a generation with no Skills.
// NoSourcesPublishesEmptyGenerationsAndEveryEntry compares the whole catalogue file against it, so
// any change to the header wording must be made here too.
constexpr const char* kCatalogHeader =
    "# Quorbel workspace skills\n\nThese skills were resolved for the current workspace. "
    "Before acting, read the full SKILL.md for every skill that matches the request and "
    "follow it. Do not treat skills from other Quorbel workspaces as available.\n";

// The renames into place and removals in some folders, in the order they happened (one
// inotify instance queues the events of all its watches in order): "+<path>" for a file
// or link renamed into place, "-<path>" for one removed.
class FileEventLog {
 public:
  // Only IN_MOVED_TO and IN_DELETE are watched, so files written in place and plain creations
  // leave no event; only renames into place and removals are logged. IN_NONBLOCK lets Drain stop
  // at an empty queue instead of waiting for more events.
  explicit FileEventLog(const std::vector<std::string>& folders)
      : fd_(::inotify_init1(IN_CLOEXEC | IN_NONBLOCK)) {
    for (const std::string& folder : folders) {
      // A failed watch only fails the expectation, so the test goes on and reports the folder that
      // could not be watched.
      int wd = ::inotify_add_watch(fd_.Get(), folder.c_str(), IN_MOVED_TO | IN_DELETE);
      EXPECT_GE(wd, 0) << folder;
      // Events carry only a name relative to their watch, so the watch descriptor is kept to
      // rebuild the full path in Drain.
      folders_[wd] = folder;
    }
  }
  // The events queued so far; the caller has waited for what made them.
  std::vector<std::string> Drain() {
    std::vector<std::string> events;
    // The buffer is aligned to inotify_event so the casts below point at aligned headers; each
    // read returns whole events only.
    alignas(inotify_event) char buffer[64 << 10];
    ssize_t got;
    // Repeated until read returns 0 or -1. On the non-blocking descriptor an empty queue gives -1,
    // which ends the drain.
    while ((got = ::read(fd_.Get(), buffer, sizeof(buffer))) > 0) {
      for (ssize_t at = 0; at < got;) {
        const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
        // Each record is a header followed by len bytes of padded name. The offset moves on before
        // the event is looked at, so the `continue` below still reaches the next record.
        at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
        // An overflowed queue means the kernel dropped events, and any order the tests check would
        // then mean nothing.
        EXPECT_EQ(event->mask & IN_Q_OVERFLOW, 0u) << "events were lost";
        // A zero-length name concerns the watched folder itself rather than an entry in it, so no
        // path is built for it.
        if (event->len == 0) continue;
        std::string path = folders_[event->wd] + "/" + event->name;
        // Anything that is not IN_MOVED_TO can only be IN_DELETE here. For example, name "n"
        // renamed into watched folder "f" gives "+f/n".
        events.push_back(((event->mask & IN_MOVED_TO) != 0 ? "+" : "-") + path);
      }
    }
    return events;
  }

 private:
  base::UniqueFd fd_;
  std::map<int, std::string> folders_;
};

// Where `event` first occurs in `events` at or after `from`; events.size() when it does not.
std::size_t find(const std::vector<std::string>& events, const std::string& event,
                 std::size_t from = 0) {
  // For events {"+a", "-a", "+a"}: searching for "+a" from 1 gives 2, and searching for "+b" gives
  // 3, the size. That lets callers compare the result with events.size() or order two positions
  // with <.
  auto found = std::find(events.begin() + static_cast<std::ptrdiff_t>(from), events.end(), event);
  return static_cast<std::size_t>(found - events.begin());
}

class WorkspaceSyncTest : public mcpservetest::RuntimeToolTest {
 protected:
  // Tests that never call resolveSkills therefore sync against a workspace whose resolution lists
  // no Skills.
  void SetUp() override {
    RuntimeToolTest::SetUp();
    workspaces().SetResolution({{"skills", json::array()}});
  }
  // Makes the resolution list these Skills, each with one SKILL.md.
  void resolveSkills(const std::vector<std::string>& ids, json extra = json::object()) {
    json skills = json::array();
    for (const std::string& id : ids) {
      skills.push_back({{"id", id}, {"slug", "slug-" + id}, {"summary", "about " + id}});
      workspaces().PutSkillFiles(id, {{{"path", "SKILL.md"}, {"content", "# " + id}}});
    }
    extra["skills"] = skills;
    workspaces().SetResolution(extra);
  }
  // Calls the tool with no arguments. The context is passed through so a test can end the call, as
  // LockWaitEndsWithTheCallAndWritesNoMarker does.
  base::Result<json> sync(const base::Context& ctx = base::Context::Background()) {
    return call("sync_workspace", json::object(), ctx);
  }
  std::string marker() const { return mcpserve::workspaceSyncFailurePath(layout()); }
  std::string settingsPath() const {
    return mcpserve::projectSettingsPath(work().string(), mcpserve::ProjectLocal::No);
  }
  // Every pointer's link text and every file a synchronisation rewrites, by path.
  std::map<std::string, std::string> state() const {
    std::map<std::string, std::string> seen;
    auto layout = this->layout();
    for (std::string_view target : mcpserve::kWorkspaceSyncTargets) {
      std::string active = layout.skillRoot(target, false);
      std::error_code ec;
      seen[active] = fs::read_symlink(active, ec).string();
      for (const std::string& path : {layout.skillCatalogPath(target), layout.mcpConfigPath(target),
                                      layout.targetRoot(target) + "/installed"})
        seen[path] = testsupport::ReadFileText(path).value_or("<missing>");
    }
    seen[settingsPath()] = testsupport::ReadFileText(settingsPath()).value_or("<missing>");
    return seen;
  }
};

// With no Skills, a sync still publishes an empty generation behind a pointer for every target,
// writes every catalogue, MCP config and installed file, and an empty Skill list in the settings.
TEST_F(WorkspaceSyncTest, NoSourcesPublishesEmptyGenerationsAndEveryEntry) {
  auto result = sync();
  ASSERT_TRUE(result) << result.error().message();
  EXPECT_EQ(*result, (json{{"installed_skills", json::array()},
                           {"scope_role_ids", json::array()},
                           {"resolution_error", ""}}));
  auto layout = this->layout();
  for (std::string_view target : mcpserve::kWorkspaceSyncTargets) {
    SCOPED_TRACE(target);
    std::string active = layout.skillRoot(target, false);
    // Asserted rather than expected, because the read_symlink without an error_code below would
    // throw on a non-link.
    ASSERT_TRUE(fs::is_symlink(active));
    EXPECT_TRUE(
        fs::read_symlink(active).string().starts_with(".workspace-skill-generations/generation-"));
    EXPECT_TRUE(testsupport::DirEntries(active).empty());
    EXPECT_EQ(testsupport::ReadFileText(layout.skillCatalogPath(target)), kCatalogHeader);
    EXPECT_TRUE(fs::exists(layout.mcpConfigPath(target)));
    EXPECT_TRUE(fs::exists(layout.targetRoot(target) + "/installed"));
  }
  EXPECT_EQ(json::parse(testsupport::ReadFileText(settingsPath()).value())["skills"],
            json::array());
  // The lock file is left in place after the sync, still empty.
  EXPECT_EQ(testsupport::ReadFileText(mcpserve::workspaceSyncLockPath(layout)), "")
      << "the lock file stays, empty";
  EXPECT_FALSE(fs::exists(marker()));
}

// A real folder found where a pointer belongs is moved aside into a generation named
// generation-legacy-… and replaced by the pointer. A marker from an earlier failure is removed
// when this sync succeeds.
TEST_F(WorkspaceSyncTest, LegacyFolderBecomesAPointerAndSkillsArePublished) {
  auto layout = this->layout();
  std::string codex = layout.skillRoot("codex", false);
  fs::create_directories(fs::path(codex) / "old-skill");
  testsupport::WriteFileText(fs::path(codex) / "old-skill/SKILL.md", "# old");
  testsupport::WriteFileText(marker(), "{}\n");
  // k3 is resolved but unreadable, and k9 is listed as unreadable without being resolved. Both are
  // named in the warning and counted (2), while only k1 and k2 are installed.
  resolveSkills({"k1", "k2", "k3"}, {{"scope_role_ids", {"r1"}},
                                     {"skill_delta", {{"unreadable_skill_ids", {"k3", "k9"}}}}});

  auto result = sync();
  ASSERT_TRUE(result) << result.error().message();
  EXPECT_EQ(*result, (json{{"installed_skills", {"slug-k1", "slug-k2"}},
                           {"scope_role_ids", {"r1"}},
                           {"resolution_error", ""},
                           {"warning",
                            "[quorbel] warning: 2 unreadable workspace Skill(s) excluded; "
                            "continuing without them: k3, k9"}}));
  ASSERT_TRUE(fs::is_symlink(codex));
  EXPECT_EQ(testsupport::DirEntries(codex), (std::vector<std::string>{"slug-k1", "slug-k2"}));
  // The published SKILL.md gets front matter prepended, with the slug as name and the summary as
  // description, ahead of the fetched content.
  EXPECT_EQ(testsupport::ReadFileText(fs::path(codex) / "slug-k1/SKILL.md"),
            "---\nname: \"slug-k1\"\ndescription: \"about k1\"\n---\n\n# k1");
  std::vector<std::string> legacy;
  for (const std::string& name :
       testsupport::DirEntries(layout.workspaceSkillGenerationsPath("codex")))
    if (name.starts_with("generation-legacy-")) legacy.push_back(name);
  ASSERT_EQ(legacy.size(), 1u);
  EXPECT_EQ(testsupport::ReadFileText(fs::path(layout.workspaceSkillGenerationsPath("codex")) /
                                      legacy[0] / "old-skill/SKILL.md"),
            "# old")
      << "the old Skills kept, uncopied";
  std::string catalogue = testsupport::ReadFileText(layout.skillCatalogPath("codex")).value();
  // The catalogue points at paths under the pointer, not inside a generation, so its entries stay
  // valid when the pointer switches.
  EXPECT_NE(catalogue.find("- name: slug-k2\n  description: about k2\n  path: " + codex +
                           "/slug-k2/SKILL.md\n"),
            std::string::npos)
      << catalogue;
  // The settings list Skill ids, not slugs.
  EXPECT_EQ(json::parse(testsupport::ReadFileText(settingsPath()).value())["skills"],
            json({"k1", "k2"}));
  EXPECT_FALSE(fs::exists(marker())) << "an earlier marker is removed";
}

TEST_F(WorkspaceSyncTest, InvalidGrokConfigRollsEverythingBack) {
  resolveSkills({"k1"});
  ASSERT_TRUE(sync());
  // Extra keys and another list are written into the settings to show that the rollback restores
  // the whole file, not just its Skill list.
  testsupport::WriteFileText(settingsPath(), R"({"apis": ["a"], "skills": ["k1"], "mine": 1})");
  std::map<std::string, std::string> before = state();

  fs::path grok = home() / ".grok/config.toml";
  testsupport::WriteFileText(grok, "[broken\n");
  // The broken configuration must also be left exactly as written, so it joins the snapshot.
  before[grok.string()] = "[broken\n";
  resolveSkills({"k2"});
  auto failed = sync();
  ASSERT_FALSE(failed);
  // The error keeps the path of the file that failed to parse, after the "failed:" prefix.
  EXPECT_TRUE(failed.error().message().starts_with(
      "workspace Skill synchronization failed: parse TOML config " + grok.string() + ": "))
      << failed.error().message();
  EXPECT_EQ(state(), before) << "pointers, configuration files and the setting as they were";

  // The marker's error holds the cause without the "workspace Skill synchronization failed: "
  // prefix that the tool's message adds.
  json written = json::parse(testsupport::ReadFileText(marker()).value());
  EXPECT_EQ(written["status"], "failed");
  EXPECT_EQ(written["failed_at"], "2026-01-01T00:00:00Z");
  EXPECT_TRUE(written["error"].get<std::string>().starts_with("parse TOML config "));
}

// Nothing existed before this failing first sync, so the rollback must remove the pointers,
// catalogues, MCP configs and settings it made, while the marker stays behind.
TEST_F(WorkspaceSyncTest, FirstSyncRolledBackRemovesWhatItMade) {
  fs::create_directories(home() / ".grok");
  testsupport::WriteFileText(home() / ".grok/config.toml", "[broken\n");
  resolveSkills({"k1"});
  ASSERT_FALSE(sync());
  auto layout = this->layout();
  for (std::string_view target : mcpserve::kWorkspaceSyncTargets) {
    SCOPED_TRACE(target);
    EXPECT_FALSE(fs::exists(fs::symlink_status(layout.skillRoot(target, false))));
    EXPECT_FALSE(fs::exists(layout.skillCatalogPath(target)));
    // That target is skipped here: its configuration file was written by the test before the sync
    // and is expected to remain.
    if (target != "grok") {
      EXPECT_FALSE(fs::exists(layout.mcpConfigPath(target)));
    }
  }
  EXPECT_FALSE(fs::exists(settingsPath()));
  EXPECT_TRUE(fs::exists(marker()));
}

// A symlink where an installed file belongs makes the snapshot refuse. The refusal happens before
// any generation is staged, yet a marker is still written with the same message.
TEST_F(WorkspaceSyncTest, BeginFailureWritesAMarkerAndStagesNothing) {
  auto layout = this->layout();
  fs::create_directories(layout.targetRoot("copilot"));
  fs::create_symlink(home() / "elsewhere", layout.targetRoot("copilot") + "/installed");
  auto failed = sync();
  ASSERT_FALSE(failed);
  std::string want = "refusing to snapshot symlink during workspace synchronization: " +
                     layout.targetRoot("copilot") + "/installed";
  EXPECT_EQ(failed.error().message(), want);
  for (std::string_view target : mcpserve::kWorkspaceSyncTargets) {
    EXPECT_TRUE(testsupport::DirEntries(layout.workspaceSkillGenerationsPath(target)).empty())
        << target;
  }
  EXPECT_EQ(json::parse(testsupport::ReadFileText(marker()).value())["error"], want);
}

TEST_F(WorkspaceSyncTest, ResolutionAndSourceFailuresLeaveAMarker) {
  // A failed resolution is reported verbatim, with no synchronization prefix, and the marker
  // records that same text.
  script("GET", "/me/workspace/resolve", 503, json::object());
  auto unresolved = sync();
  ASSERT_FALSE(unresolved);
  EXPECT_EQ(unresolved.error().message(), "GET /me/workspace/resolve -> 503: {}");
  EXPECT_EQ(json::parse(testsupport::ReadFileText(marker()).value())["error"],
            "GET /me/workspace/resolve -> 503: {}");

  // k1 is resolved without any files put for it, so the fake backend's 404 for its files blocks
  // the sync.
  workspaces().SetResolution({{"skills", {{{"id", "k1"}, {"slug", "s"}}}}});
  auto blocked = sync();
  ASSERT_FALSE(blocked);
  EXPECT_TRUE(blocked.error().message().starts_with(
      "workspace Skill synchronization blocked: GET /skills/k1/files -> 404"))
      << blocked.error().message();
}

// A redirect's empty body must not read as a workspace without Skills: that would publish
// empty generations for every agent and empty the settings' Skill list.
TEST_F(WorkspaceSyncTest, RedirectedResolutionPublishesNothing) {
  resolveSkills({"k1"});
  ASSERT_TRUE(sync());
  std::map<std::string, std::string> before = state();
  // The scripted redirect carries an empty body; the sync must treat it as an error instead of an
  // empty workspace.
  script("GET", "/me/workspace/resolve", 301, json::object());
  auto moved = sync();
  ASSERT_FALSE(moved);
  EXPECT_EQ(moved.error().message(),
            "GET /me/workspace/resolve -> unexpected redirect (status 301)");
  EXPECT_EQ(state(), before);
}

TEST_F(WorkspaceSyncTest, ASkillWithoutItsSkillFileBlocksTheSyncBeforeAnythingIsStaged) {
  resolveSkills({"k1", "k2"});
  // k2 is given files but no SKILL.md, and the check runs before staging, so no generations folder
  // is created for any target.
  workspaces().PutSkillFiles("k2", {{{"path", "notes.md"}, {"content", "x"}}});
  auto blocked = sync();
  ASSERT_FALSE(blocked);
  EXPECT_EQ(blocked.error().message(),
            "workspace Skill synchronization blocked: Skill slug-k2 has no SKILL.md");
  auto layout = this->layout();
  for (std::string_view target : mcpserve::kWorkspaceSyncTargets) {
    SCOPED_TRACE(target);
    EXPECT_FALSE(fs::exists(fs::symlink_status(layout.skillRoot(target, false))));
    EXPECT_FALSE(fs::exists(layout.workspaceSkillGenerationsPath(target)));
  }
  EXPECT_EQ(json::parse(testsupport::ReadFileText(marker()).value())["error"],
            blocked.error().message());
}

// A process killed anywhere between the first pointer switch and the end must leave the
// marker, and a catalogue that names only Skills on disk: the marker is in place before
// the first switch and goes only after the last write, and each catalogue is rewritten
// (narrowed to the Skills of both generations) before its pointer switches.
TEST_F(WorkspaceSyncTest, MarkerCoversEverySwitchAndEachCatalogueIsNarrowedBeforeIt) {
  resolveSkills({"k1", "k2"});
  ASSERT_TRUE(sync());
  auto layout = this->layout();
  // The marker's folder, each target root and each pointer's parent are watched. A parent is added
  // only when it differs from the root just pushed, to avoid watching the same folder twice.
  std::vector<std::string> folders{layout.runtimeRoot()};
  for (std::string_view target : mcpserve::kWorkspaceSyncTargets) {
    folders.push_back(layout.targetRoot(target));
    std::string pointerFolder = fs::path(layout.skillRoot(target, false)).parent_path().string();
    if (pointerFolder != folders.back()) folders.push_back(pointerFolder);
  }
  // The log starts after the first sync, so only events of the second sync are checked.
  FileEventLog log(folders);
  resolveSkills({"k2", "k3"});
  auto result = sync();
  ASSERT_TRUE(result) << result.error().message();
  std::vector<std::string> events = log.Drain();

  // The marker shows up as a rename into place, so "+" means it was written and "-" that it was
  // removed.
  std::string marker = "+" + this->marker();
  std::size_t markerWritten = find(events, marker);
  std::size_t markerRemoved = find(events, "-" + this->marker());
  ASSERT_LT(markerRemoved, events.size());
  // If the marker were written a second time, the end of the first marker's cover would be hidden.
  EXPECT_EQ(find(events, marker, markerWritten + 1), events.size()) << "written once";
  for (std::string_view target : mcpserve::kWorkspaceSyncTargets) {
    SCOPED_TRACE(target);
    // Each pointer switch is the rename of a new link onto the pointer path.
    std::size_t switched = find(events, "+" + layout.skillRoot(target, false));
    ASSERT_LT(switched, events.size());
    EXPECT_LT(markerWritten, switched);
    EXPECT_LT(switched, markerRemoved);
    std::string catalogue = "+" + layout.skillCatalogPath(target);
    // The first catalogue rename is the narrowed catalogue, which must come before its pointer
    // switches.
    std::size_t narrowed = find(events, catalogue);
    EXPECT_LT(narrowed, switched) << "narrowed before the switch";
    // Searching from the switch finds the second rewrite, the full catalogue, which must land
    // before the marker goes.
    EXPECT_LT(find(events, catalogue, switched), markerRemoved) << "and full after it";
  }
  std::string catalogue = testsupport::ReadFileText(layout.skillCatalogPath("codex")).value();
  // After the second sync the catalogue names k3, the newly added Skill, and no longer names k1,
  // the one dropped.
  EXPECT_NE(catalogue.find("- name: slug-k3\n"), std::string::npos) << catalogue;
  EXPECT_EQ(catalogue.find("slug-k1"), std::string::npos) << catalogue;
}

TEST_F(WorkspaceSyncTest, AnEndedCallPublishesNothing) {
  resolveSkills({"k1"});
  ASSERT_TRUE(sync());
  std::map<std::string, std::string> before = state();
  auto layout = this->layout();
  auto generations = [&] {
    std::map<std::string, std::vector<std::string>> seen;
    for (std::string_view target : mcpserve::kWorkspaceSyncTargets)
      seen[std::string(target)] =
          testsupport::DirEntries(layout.workspaceSkillGenerationsPath(target));
    return seen;
  };
  auto generationsBefore = generations();

  auto [ctx, cancel] = base::Scoped(base::WithCancel(base::Context::Background()));
  // The context is already ended when the call begins, yet staging must still be undone and a
  // marker written.
  cancel.Cancel();
  mcpserve::workspaceSkillSource source{.ID = "k2",
                                        .Slug = "slug-k2",
                                        .Description = "",
                                        .Files = {{{"path", "SKILL.md"}, {"content", "# k2"}}}};
  // Called directly with one source, bypassing the tool and its resolution, so cancellation is the
  // only cause of failure.
  auto failed = mcpserve::syncWorkspaceGenerated(ctx, layout, clock_, {source});
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "workspace Skill synchronization failed: context canceled");
  EXPECT_EQ(state(), before);
  EXPECT_EQ(generations(), generationsBefore) << "what was staged is gone again";
  EXPECT_EQ(json::parse(testsupport::ReadFileText(marker()).value())["error"], "context canceled");
}

TEST_F(WorkspaceSyncTest, LockWaitEndsWithTheCallAndWritesNoMarker) {
  // The lock is held for the whole test, so the sync can only wait for it.
  auto held = mcpserve::WorkspaceSyncLock::Acquire(base::Context::Background(), clock_,
                                                   mcpserve::workspaceSyncLockPath(layout()));
  ASSERT_TRUE(held);
  auto [ctx, cancel] = base::Scoped(base::WithCancel(base::Context::Background()));
  auto waiting = std::async(std::launch::async, [this, ctx] { return sync(ctx); });
  // Waiting for a sleeper on the test clock means the sync is inside its lock wait, so the cancel
  // lands there rather than before the call starts.
  clock_.WaitForSleepers(1);
  cancel.Cancel();
  auto ended = waiting.get();
  ASSERT_FALSE(ended);
  EXPECT_EQ(ended.error().message(),
            "workspace Skill synchronization lock failed: context canceled");
  // Failing to take the lock writes no marker, unlike failures after the lock is held.
  EXPECT_FALSE(fs::exists(marker()));
}

TEST(WorkspaceSyncFailureMarkerTest, GoldenBytes) {
  // The error holds <, > and &, which the encoder must escape.
  mcpserve::workspaceSyncFailureMarker marker{.Error = "a <b> & c",
                                              .FailedAt = "2026-01-01T00:00:00.5Z"};
  EXPECT_EQ(mcpserve::encodeWorkspaceSyncFailureMarker(marker),
            "{\n"
            "  \"error\": \"a \\u003cb\\u003e \\u0026 c\",\n"
            "  \"failed_at\": \"2026-01-01T00:00:00.5Z\",\n"
            "  \"outcome\": \"rollback\",\n"
            "  \"protocol_version\": \"workspace-sync/v1\",\n"
            "  \"status\": \"failed\",\n"
            "  \"target\": \"\"\n"
            "}\n");
}

}  // namespace
