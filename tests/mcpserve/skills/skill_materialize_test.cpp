// One Skill laid into a Skill root on real files: the slug and path checks, the SKILL.md
// frontmatter, and the project-local extras of the agents that need them.
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/concurrency/context.h"
#include "base/sprintf.h"
#include "mcpserve/runtime/runtime_layout.h"
#include "mcpserve/skills/project_local_skill_assets.h"
#include "mcpserve/skills/skill_materialize.h"
#include "support/files.h"
#include "support/temp_dir.h"

namespace {

using nlohmann::json;
namespace fs = std::filesystem;

class SkillMaterializeTest : public testing::Test {
 protected:
  // Cache and home sit in the temporary folder beside the work directory, so the project-local and
  // runtime roots all land inside it.
  mcpserve::RuntimeLayout layout() const {
    return mcpserve::RuntimeLayout(work().string(), {.CacheHome = (dir_.path() / "cache").string(),
                                                     .Home = (dir_.path() / "home").string()});
  }
  fs::path work() const { return dir_.path() / "work"; }
  fs::path root() const { return dir_.path() / "root"; }
  // Writes into root() for claude, without project-local extras.
  base::Result<std::string> materialize(const std::string& slug, const json& files,
                                        const std::string& description = "d") {
    return mcpserve::materializeSkillAtRoot(base::Context::Background(), layout(), "claude",
                                            root().string(), slug, files, description,
                                            /*projectLocal=*/false);
  }
  static json readJSON(const fs::path& path) {
    // A missing file parses as null, so an assertion fails on the value instead of the read
    // throwing.
    return json::parse(testsupport::ReadFileText(path).value_or("null"));
  }

  testsupport::TempDir dir_;
};

TEST_F(SkillMaterializeTest, SlugsNamingOneFolder) {
  using namespace std::string_literals;
  // Refused slugs are empty, are one or two dots, or contain a slash or a NUL byte. Dots inside or
  // before other characters and a leading dash are accepted, so ..x is safe.
  struct Case {
    std::string slug;
    bool safe;
  } cases[] = {{"", false},   {".", false},    {"..", false},    {"a/b", false},
               {"a/", false}, {"/", false},    {"..\0"s, false}, {"a\0/b"s, false},
               {"a.b", true}, {"-lead", true}, {"..x", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(base::Quote(c.slug));
    // An empty file list is enough here, since a safe slug alone succeeds.
    auto folder = materialize(c.slug, json::array());
    ASSERT_EQ(folder.has_value(), c.safe);
    if (!c.safe) {
      EXPECT_EQ(folder.error().message(), "unsafe Skill slug: " + base::Quote(c.slug));
    }
  }
  // The safe slugs made root, and no cache, home or work folder appears, since this call writes
  // only under root.
  EXPECT_EQ(testsupport::DirEntries(dir_.path()), std::vector<std::string>{"root"})
      << "no refused slug wrote a step out of the root";
}

TEST_F(SkillMaterializeTest, FilePathsStayInsideTheSkill) {
  using namespace std::string_literals;
  // A path is refused when it is empty, absolute, holds a .. segment anywhere, or holds a NUL
  // byte. Segments that merely begin with dots, such as ..a or ..., are kept.
  struct Case {
    std::string path;
    bool safe;
  } cases[] = {{"", false},        {"/etc/x", false},  {"../x", false},
               {"a/../x", false},  {"a/..", false},    {"..\0/..\0/escaped"s, false},
               {"x\0.md"s, false}, {"a/b/c.md", true}, {"..a/x", true},
               {"a/...", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(base::Quote(c.path));
    // All cases write under the same Skill folder s, so the safe files stay for the checks after
    // the loop.
    auto folder = materialize("s", json::array({{{"path", c.path}, {"content", "x"}}}));
    ASSERT_EQ(folder.has_value(), c.safe);
    if (!c.safe) {
      EXPECT_EQ(folder.error().message(), "unsafe path in skill: " + c.path);
    }
  }
  EXPECT_FALSE(fs::exists(dir_.path() / "escaped"));
  EXPECT_EQ(testsupport::ReadFileText(root() / "s/a/b/c.md"), "x") << "two folders made above it";
  EXPECT_EQ(testsupport::ModeOf(root() / "s/a/b"), 0700u);
  EXPECT_EQ(testsupport::ModeOf(root() / "s/a/b/c.md"), 0600u);
}

TEST_F(SkillMaterializeTest, WritesEntriesInOrderWithFrontmatterOnTheTopSkillFileOnly) {
  // The non-object 7 writes nothing. An entry without content and one whose content is a number
  // both give an empty file.
  json files = {{{"path", "SKILL.md"}, {"content", "# Top"}},
                7,
                {{"path", "docs/SKILL.md"}, {"content", "# Nested"}},
                {{"path", "empty.txt"}},
                {{"path", "number.txt"}, {"content", 3}}};
  auto folder = materialize("s", files, "");
  ASSERT_TRUE(folder) << folder.error().message();
  EXPECT_EQ(*folder, (root() / "s").string());
  // Only the top-level SKILL.md gets frontmatter, and the empty description gives the default
  // built from the slug.
  EXPECT_EQ(testsupport::ReadFileText(root() / "s/SKILL.md"),
            "---\nname: \"s\"\ndescription: \"Quorbel skill: s\"\n---\n\n# Top");
  EXPECT_EQ(testsupport::ReadFileText(root() / "s/docs/SKILL.md"), "# Nested");
  EXPECT_EQ(testsupport::ReadFileText(root() / "s/empty.txt"), "");
  EXPECT_EQ(testsupport::ReadFileText(root() / "s/number.txt"), "");

  // Entries are written one at a time in order, so /b is refused after a is on disk and before c
  // is reached.
  auto stopped = materialize("t", json::array({{{"path", "a"}, {"content", "1"}},
                                               {{"path", "/b"}, {"content", "2"}},
                                               {{"path", "c"}, {"content", "3"}}}));
  ASSERT_FALSE(stopped);
  EXPECT_EQ(testsupport::DirEntries(root() / "t"), std::vector<std::string>{"a"})
      << "what came before the refused entry stays; nothing after it is written";
}

TEST_F(SkillMaterializeTest, RuntimeInstallFollowsTheSkillCachePointer) {
  auto layout = this->layout();
  std::string active = layout.skillRoot("codex", false);
  fs::path generation = fs::path(layout.workspaceSkillGenerationsPath("codex")) / "generation-1";
  fs::create_directories(generation);
  // The runtime root is a relative link into the generations folder. The Skill is written through
  // it, and the returned folder is the generation's path, not the link's.
  fs::create_symlink(".workspace-skill-generations/generation-1", active);
  auto folder =
      mcpserve::materializeSkill(base::Context::Background(), layout, "codex", "s",
                                 json::array({{{"path", "a.md"}, {"content", "x"}}}), "", false);
  ASSERT_TRUE(folder) << folder.error().message();
  EXPECT_EQ(*folder, (generation / "s").string());
  EXPECT_EQ(testsupport::ReadFileText(generation / "s/a.md"), "x");

  auto unknown = mcpserve::materializeSkill(base::Context::Background(), layout, "vim", "s",
                                            json::array(), "", false);
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().message(), "unsupported agent target: vim");
}

TEST_F(SkillMaterializeTest, ProjectLocalExtrasPerTarget) {
  auto layout = this->layout();
  json files = {{{"path", "SKILL.md"}, {"content", "# Body"}}};
  // All targets share one work directory, so each target's extras accumulate and are checked
  // together after the loop.
  for (const char* target :
       {"claude", "codex", "cursor-agent", "copilot", "devin", "grok", "opencode"}) {
    SCOPED_TRACE(target);
    auto folder = mcpserve::materializeSkill(base::Context::Background(), layout, target, "s",
                                             files, "desc", true);
    ASSERT_TRUE(folder) << folder.error().message();
    // Project-local folders come from skillRoot with the project-local flag set, such as
    // .codex/skills/quorbel/s for codex.
    EXPECT_EQ(*folder, layout.skillRoot(target, true) + "/s");
  }
  EXPECT_EQ(testsupport::ReadFileText(work() / ".codex/skills/quorbel/s/SKILL.md"),
            "---\nname: \"s\"\ndescription: \"desc\"\n---\n\n# Body");
  // codex gets a second copy under plugins/s/skills/s, beside its plugin manifest.
  EXPECT_EQ(testsupport::ReadFileText(work() / "plugins/s/skills/s/SKILL.md"),
            "---\nname: \"s\"\ndescription: \"Quorbel skill: s\"\n---\n\n# Body")
      << "the plugin's copy always takes the default description";
  json manifest = readJSON(work() / "plugins/s/.codex-plugin/plugin.json");
  EXPECT_EQ(manifest["skills"], "./skills/");
  EXPECT_EQ(manifest["interface"]["defaultPrompt"], json::array({"Use s."}));
  // claude's project-local Skill folder carries its own plugin manifest with a fixed version and
  // the default description.
  EXPECT_EQ(readJSON(work() / ".claude/skills/quorbel/s/.claude-plugin/plugin.json"),
            (json{{"name", "s"},
                  {"version", "0.1.0"},
                  {"description", "Quorbel skill: s"},
                  {"author", {{"name", "Quorbel"}}}}));
  EXPECT_EQ(testsupport::ReadFileText(work() / ".cursor/rules/quorbel-skills.mdc"),
            "---\ndescription: Quorbel workspace skills\nalwaysApply: true\n---\n\n"
            "Quorbel workspace skills are installed under `.cursor/skills/quorbel/`.\n"
            "When a task matches an installed skill, read that skill's `SKILL.md` before "
            "acting.\n");
  // The listing shows every folder the seven installs made: each target's folder, plus .agents and
  // plugins from codex.
  EXPECT_EQ(testsupport::DirEntries(work()),
            (std::vector<std::string>{".agents", ".claude", ".codex", ".cursor", ".devin",
                                      ".github", ".grok", ".opencode", "plugins"}))
      << "the other targets get only their Skill";
}

TEST_F(SkillMaterializeTest, MarketplaceKeepsOneEntryPerSkill) {
  fs::path path = work() / ".agents/plugins/marketplace.json";
  json entry{{"name", "s"},
             {"source", {{"source", "local"}, {"path", "./plugins/s"}}},
             {"policy", {{"installation", "AVAILABLE"}, {"authentication", "ON_INSTALL"}}},
             {"category", "Productivity"}};
  fs::create_directories(path.parent_path());
  // The existing file has a custom name, an interface, a foreign plugin, a non-object entry, an
  // old entry for s and an unknown key.
  testsupport::WriteFileText(path, R"({"name": "mine", "interface": {"x": 1},
      "plugins": [{"name": "other"}, "loose", {"name": "s", "old": true}], "extra": 2})");
  // The call returns an error value that is empty on success, so ASSERT_FALSE means it worked. The
  // second run shows that a repeat still leaves one entry.
  ASSERT_FALSE(mcpserve::upsertCodexMarketplaceEntry(work().string(), "s"));
  ASSERT_FALSE(mcpserve::upsertCodexMarketplaceEntry(work().string(), "s"));
  // Unknown keys and other entries stay in place. The old s entry is replaced whole, dropping its
  // old field, and displayName is added to the existing interface.
  EXPECT_EQ(readJSON(path), (json{{"name", "mine"},
                                  {"interface", {{"x", 1}, {"displayName", "Quorbel"}}},
                                  {"plugins", {{{"name", "other"}}, "loose", entry}},
                                  {"extra", 2}}));

  // An empty name, an interface that is not an object and a plugins value that is not a list are
  // each replaced.
  testsupport::WriteFileText(path, R"({"name": "", "interface": [], "plugins": {"s": 1}})");
  ASSERT_FALSE(mcpserve::upsertCodexMarketplaceEntry(work().string(), "s"));
  EXPECT_EQ(readJSON(path), (json{{"name", "quorbel"},
                                  {"interface", {{"displayName", "Quorbel"}}},
                                  {"plugins", {entry}}}));

  // A top level that is not an object is refused with a parse error, and the file is not
  // rewritten.
  testsupport::WriteFileText(path, "[1]");
  base::Error refused = mcpserve::upsertCodexMarketplaceEntry(work().string(), "s");
  ASSERT_TRUE(refused);
  EXPECT_TRUE(refused.message().starts_with("parse JSON config " + path.string()))
      << refused.message();
  EXPECT_EQ(testsupport::ReadFileText(path), "[1]");
}

}  // namespace
