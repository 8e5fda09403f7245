// The install_skill tool against the fake backend, writing into a temporary home, cache
// and work directory.
#include <filesystem>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "runtime_tool_harness.h"
#include "support/files.h"

namespace {

using nlohmann::json;
namespace fs = std::filesystem;

// Every test starts from skill k1 on the fake backend, with slug "review" and summary "Reviews
// code"; its file list holds SKILL.md and the bare number 5, which is not a file object.
class SkillInstallTest : public mcpservetest::RuntimeToolTest {
 protected:
  void SetUp() override {
    RuntimeToolTest::SetUp();
    workspaces().PutSkill("k1", {{"slug", "review"}, {"summary", "Reviews code"}});
    workspaces().PutSkillFiles("k1", {{{"path", "SKILL.md"}, {"content", "# Review"}}, 5});
  }
};

TEST_F(SkillInstallTest, RuntimeInstallWritesSkillCatalogueAndEntry) {
  // The padded identifier is trimmed before the backend is asked; a padded target, in
  // RefusalsAndFailures, is not trimmed.
  auto result = call("install_skill", {{"skill_id", " k1 "}});
  ASSERT_TRUE(result) << result.error().message();
  auto layout = this->layout();
  std::string folder = layout.skillRoot("claude", false) + "/review";
  // Both list entries are counted, though only SKILL.md is written; with no target given the
  // target is claude, and the folder takes the slug's name.
  EXPECT_EQ(*result,
            (json{{"installed", "review"}, {"path", folder}, {"files", 2}, {"target", "claude"}}))
      << "the default target; the skipped entry still counted";
  // The backend's content gets a front matter built from the slug and the summary, followed by a
  // blank line.
  EXPECT_EQ(testsupport::ReadFileText(folder + "/SKILL.md"),
            "---\nname: \"review\"\ndescription: \"Reviews code\"\n---\n\n# Review");
  EXPECT_NE(testsupport::ReadFileText(layout.skillCatalogPath("claude"))
                .value_or("")
                .find("- name: review\n  description: Reviews code\n"),
            std::string::npos);
  EXPECT_TRUE(fs::exists(layout.mcpConfigPath("claude")));
  EXPECT_TRUE(fs::exists(layout.targetRoot("claude") + "/installed"));
  EXPECT_FALSE(fs::exists(work() / ".claude")) << "nothing in the work directory";
}

TEST_F(SkillInstallTest, ProjectLocalInstallTwiceKeepsOneMarketplaceEntry) {
  // This replaces k1 with a skill that has no slug, so the installed name falls back to the
  // identifier.
  workspaces().PutSkill("k1", {{"description", "Desc"}});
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

// Refusals of the arguments come back as results with ok false, while backend and slug failures
// come back as errors.
TEST_F(SkillInstallTest, RefusalsAndFailures) {
  EXPECT_EQ(*call("install_skill", {{"skill_id", "  "}}),
            (json{{"ok", false}, {"error", "skill_id is required"}}));
  // The target is checked as given, so the message keeps both spaces.
  EXPECT_EQ(*call("install_skill", {{"skill_id", "k1"}, {"target", " codex"}}),
            (json{{"ok", false}, {"error", "unsupported agent target:  codex"}}));

  auto missing = call("install_skill", {{"skill_id", "nope"}});
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().message().starts_with("GET /skills/nope -> 404"))
      << missing.error().message();
  // The skill itself still loads, and only its file list fails; the error quotes the method, path,
  // status and body.
  script("GET", "/skills/k1/files", 500, json::object());
  auto failed = call("install_skill", {{"skill_id", "k1"}});
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "GET /skills/k1/files -> 500: {}");
  // Without a cache folder, nothing was written, which shows the install waits for both replies
  // before it writes.
  EXPECT_FALSE(fs::exists(home() / "cache")) << "no file touched before both replies";

  // A slug that names the parent folder is refused.
  workspaces().PutSkill("k1", {{"slug", ".."}});
  auto unsafe = call("install_skill", {{"skill_id", "k1"}});
  ASSERT_FALSE(unsafe);
  EXPECT_EQ(unsafe.error().message(), "unsafe Skill slug: \"..\"");
}

}  // namespace
