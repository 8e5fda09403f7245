// The install_skill tool against the fake backend, writing into a temporary home, cache
// and work directory.
#include <filesystem>
#include <functional>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "runtime_tool_harness.h"
#include "support/files.h"

namespace {

using nlohmann::json;
namespace fs = std::filesystem;

class SkillInstallTest : public mcpservetest::RuntimeToolTest {
 protected:
  // k1's files hold a top-level SKILL.md and a non-object entry, 5, which is skipped but still
  // counted in the reply.
  void SetUp() override {
    RuntimeToolTest::SetUp();
    workspaces().PutSkill("k1", {{"slug", "review"}, {"summary", "Reviews code"}});
    workspaces().PutSkillFiles("k1", {{{"path", "SKILL.md"}, {"content", "# Review"}}, 5});
  }
};

TEST_F(SkillInstallTest, RuntimeInstallWritesSkillCatalogueAndEntry) {
  // The id is trimmed before the backend is asked. With no target, the install goes to claude in
  // the runtime layout.
  auto result = call("install_skill", {{"skill_id", " k1 "}});
  ASSERT_TRUE(result) << result.error().message();
  auto layout = this->layout();
  std::string folder = layout.skillRoot("claude", false) + "/review";
  EXPECT_EQ(*result,
            (json{{"installed", "review"}, {"path", folder}, {"files", 2}, {"target", "claude"}}))
      << "the default target; the skipped entry still counted";
  // The Skill's summary becomes the frontmatter description.
  EXPECT_EQ(testsupport::ReadFileText(folder + "/SKILL.md"),
            "---\nname: \"review\"\ndescription: \"Reviews code\"\n---\n\n# Review");
  EXPECT_NE(testsupport::ReadFileText(layout.skillCatalogPath("claude"))
                .value_or("")
                .find("- name: review\n  description: Reviews code\n"),
            std::string::npos);
  // A runtime install also writes the agent's MCP configuration and an installed file under the
  // target root.
  EXPECT_TRUE(fs::exists(layout.mcpConfigPath("claude")));
  EXPECT_TRUE(fs::exists(layout.targetRoot("claude") + "/installed"));
  EXPECT_FALSE(fs::exists(work() / ".claude")) << "nothing in the work directory";
}

TEST_F(SkillInstallTest, ProjectLocalInstallTwiceKeepsOneMarketplaceEntry) {
  workspaces().PutSkill("k1", {{"description", "Desc"}});
  // Both rounds install into the same work directory, so the second must update the marketplace
  // entry the first added rather than add another.
  for (int round = 0; round < 2; ++round) {
    auto result =
        call("install_skill", {{"skill_id", "k1"}, {"target", "codex"}, {"project_local", true}});
    ASSERT_TRUE(result) << result.error().message();
    EXPECT_EQ((*result)["installed"], "k1") << "no slug: the identifier";
    EXPECT_EQ((*result)["path"], (work() / ".codex/skills/quorbel/k1").string());
  }
  json marketplace =
      json::parse(testsupport::ReadFileText(work() / ".agents/plugins/marketplace.json").value());
  ASSERT_EQ(marketplace["plugins"].size(), 1u);
  EXPECT_EQ(marketplace["plugins"][0]["name"], "k1");
  EXPECT_FALSE(fs::exists(layout().runtimeRoot()))
      << "no catalogue or configuration file outside the work directory";
}

TEST_F(SkillInstallTest, RefusalsAndFailures) {
  // Refusals of the tool's own arguments come back as an ok:false reply, not as an error. The
  // target, unlike skill_id, is not trimmed.
  EXPECT_EQ(*call("install_skill", {{"skill_id", "  "}}),
            (json{{"ok", false}, {"error", "skill_id is required"}}));
  EXPECT_EQ(*call("install_skill", {{"skill_id", "k1"}, {"target", " codex"}}),
            (json{{"ok", false}, {"error", "unsupported agent target:  codex"}}));

  // Backend failures come back as errors carrying the request and its status.
  auto missing = call("install_skill", {{"skill_id", "nope"}});
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().message().starts_with("GET /skills/nope -> 404"))
      << missing.error().message();
  // Only the files request fails, after the Skill record was read, and the cache folder still must
  // not exist.
  script("GET", "/skills/k1/files", 500, json::object());
  auto failed = call("install_skill", {{"skill_id", "k1"}});
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "GET /skills/k1/files -> 500: {}");
  EXPECT_FALSE(fs::exists(home() / "cache")) << "no file touched before both replies";

  // A slug that names the parent folder is refused.
  workspaces().PutSkill("k1", {{"slug", ".."}});
  auto unsafe = call("install_skill", {{"skill_id", "k1"}});
  ASSERT_FALSE(unsafe);
  EXPECT_EQ(unsafe.error().message(), "unsafe Skill slug: \"..\"");
}

TEST_F(SkillInstallTest, ASkillWithoutItsSkillFileIsRefusedBeforeAnyWrite) {
  workspaces().PutSkill("k2", {{"slug", "bare"}});
  // Only a nested docs/SKILL.md is given, while the rule asks for one at the top of the Skill.
  workspaces().PutSkillFiles("k2", {{{"path", "notes.md"}, {"content", "x"}},
                                    {{"path", "docs/SKILL.md"}, {"content", "x"}}});
  auto bare = call("install_skill", {{"skill_id", "k2"}});
  ASSERT_FALSE(bare);
  EXPECT_EQ(bare.error().message(), "Skill bare has no SKILL.md");
  // A files reply that is an object rather than a list gives no files at all, and the message
  // names the Skill by its slug.
  script("GET", "/skills/k1/files", 200, json::object());
  auto empty = call("install_skill", {{"skill_id", "k1"}, {"project_local", true}});
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().message(), "Skill review has no SKILL.md");
  // Neither refusal created the runtime cache or the project-local claude folder.
  EXPECT_FALSE(fs::exists(home() / "cache"));
  EXPECT_FALSE(fs::exists(work() / ".claude"));
}

TEST_F(SkillInstallTest, AnUnreadableSkillFolderIsLeftOutOfTheCatalogueWithAWarning) {
  // A folder with no SKILL.md already sits in the runtime root, so the catalogue rebuilt after the
  // install skips it.
  fs::path broken = fs::path(layout().skillRoot("claude", false)) / "broken";
  fs::create_directories(broken);
  auto result = call("install_skill", {{"skill_id", "k1"}});
  ASSERT_TRUE(result) << result.error().message();
  // The install still succeeds; the skipped folder only adds a warning to the reply.
  EXPECT_EQ((*result)["warning"],
            "[quorbel] warning: 1 unreadable Skill folder(s) left out of the catalogue: open " +
                (broken / "SKILL.md").string() + ": no such file or directory");
  std::string catalogue =
      testsupport::ReadFileText(layout().skillCatalogPath("claude")).value_or("");
  EXPECT_NE(catalogue.find("- name: review\n"), std::string::npos) << catalogue;
  EXPECT_EQ(catalogue.find("broken"), std::string::npos) << catalogue;
}

TEST_F(SkillInstallTest, NulBytesInAPathOrSlugAreRefusedBeforeAnyWrite) {
  using namespace std::string_literals;
  // Each segment of the second path is two dots followed by a NUL byte, and the whole path must be
  // refused in both modes.
  workspaces().PutSkillFiles("k1", {{{"path", "SKILL.md"}, {"content", "# Review"}},
                                    {{"path", "..\0/..\0/..\0/escaped"s}, {"content", "x"}}});
  for (bool projectLocal : {false, true}) {
    SCOPED_TRACE(projectLocal);
    auto refused = call("install_skill", {{"skill_id", "k1"}, {"project_local", projectLocal}});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), "unsafe path in skill: ..\0/..\0/..\0/escaped"s);
  }
  workspaces().PutSkill("k1", {{"slug", "..\0"s}});
  auto slug = call("install_skill", {{"skill_id", "k1"}});
  ASSERT_FALSE(slug);
  // The NUL in the slug is shown as \x00 inside the quoted slug.
  EXPECT_EQ(slug.error().message(), "unsafe Skill slug: \"..\\x00\"");
  // Both the home and the work directory are scanned, so a file named escaped anywhere under them
  // fails the test.
  for (const fs::path& folder : {home(), work()})
    for (const auto& entry : fs::recursive_directory_iterator(folder))
      EXPECT_NE(entry.path().filename(), "escaped") << entry.path();
}

// A link planted in the runtime layout must not carry a Skill outside it: the root, the
// plugin folder above it and the generations folder beside it are each judged before the
// first file is written.
TEST_F(SkillInstallTest, RuntimeInstallRefusesALinkedSkillRootBeforeWritingAnything) {
  struct Case {
    const char* name;
    std::function<void(const fs::path& outside)> plant;
    std::string want;
  };
  auto layout = this->layout();
  fs::path root = layout.skillRoot("claude", false);
  fs::path generations = layout.workspaceSkillGenerationsPath("claude");
  // Each case plants one link: the Skill root itself pointing outside, the plugin folder above the
  // root, or the generations folder with the root as a relative link into it. The first is refused
  // by the pointer check, the other two by the path walk that will not pass through a link.
  const Case cases[] = {
      {"RootLinksOutside",
       [&](const fs::path& outside) {
         fs::create_directories(generations);
         fs::create_directory_symlink(outside, root);
       },
       "Skill cache pointer leaves Quorbel generations: " + root.string()},
      {"PluginFolderLinksOutside",
       [&](const fs::path& outside) { fs::create_directory_symlink(outside, root.parent_path()); },
       "refusing to traverse symlink in path: " + root.parent_path().string()},
      {"GenerationsLinkOutside",
       [&](const fs::path& outside) {
         fs::create_directory(root.parent_path());
         fs::create_directory_symlink(outside, generations);
         fs::create_directory_symlink(".workspace-skill-generations", root);
       },
       "refusing to traverse symlink in path: " + generations.string()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Removing the target root clears the previous case's links, and the folder above the plugin
    // folder is then recreated for the next plant.
    fs::remove_all(layout.targetRoot("claude"));
    fs::create_directories(root.parent_path().parent_path());
    fs::path outside = home() / c.name;
    fs::create_directories(outside);
    c.plant(outside);
    auto refused = call("install_skill", {{"skill_id", "k1"}});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), c.want);
    EXPECT_TRUE(fs::is_empty(outside)) << "nothing written through the link";
  }
}

}  // namespace
