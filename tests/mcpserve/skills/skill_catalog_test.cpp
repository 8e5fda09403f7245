// A target's skill-catalog.md rebuilt from a Skill root on real files.
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "mcpserve/runtime/runtime_layout.h"
#include "mcpserve/skills/skill_catalog.h"
#include "support/files.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;

// Every rebuilt catalogue starts with this exact text, and a root with no listable Skill produces
// it alone.
const std::string kHeader =
    "# Quorbel workspace skills\n\nThese skills were resolved for the current workspace. "
    "Before acting, read the full SKILL.md for every skill that matches the request and "
    "follow it. Do not treat skills from other Quorbel workspaces as available.\n";

class SkillCatalogTest : public testing::Test {
 protected:
  mcpserve::RuntimeLayout layout() const {
    return mcpserve::RuntimeLayout((dir_.path() / "work").string(),
                                   {.CacheHome = (dir_.path() / "cache").string()});
  }
  // This root is not the layout's own, so the entries show that the listed path is the runtime
  // root, not the folder that was read.
  fs::path root() const { return dir_.path() / "listed"; }
  void skill(const std::string& folder, const std::string& text) {
    fs::create_directories(root() / folder);
    testsupport::WriteFileText(root() / folder / "SKILL.md", text);
  }
  std::optional<std::string> catalogue() const {
    return testsupport::ReadFileText(layout().skillCatalogPath("codex"));
  }

  testsupport::TempDir dir_;
};

// The first call runs before the root exists and the second on an empty folder. Both report no
// skipped folders.
TEST_F(SkillCatalogTest, EmptyOrMissingRootGivesTheHeaderOnly) {
  EXPECT_EQ(mcpserve::rebuildSkillCatalogAtRoot(layout(), "codex", root().string()),
            std::vector<std::string>{});
  EXPECT_EQ(catalogue(), kHeader);
  fs::create_directories(root());
  EXPECT_EQ(mcpserve::rebuildSkillCatalogAtRoot(layout(), "codex", root().string()),
            std::vector<std::string>{});
  EXPECT_EQ(catalogue(), kHeader);
}

TEST_F(SkillCatalogTest, ListsSkillFoldersInNameOrderWithTheRuntimePaths) {
  // b has a frontmatter name and a quoted description. a has none, so its name and description
  // fall back to the folder name. The loose file and the linked folder are not listed.
  skill("b", "---\nname: Bee\ndescription: 'buzzes'\n---\n");
  skill("a", "no frontmatter");
  testsupport::WriteFileText(root() / "loose.md", "not a Skill");
  fs::create_directory_symlink(root() / "a", root() / "c-link");
  EXPECT_EQ(mcpserve::rebuildSkillCatalogAtRoot(layout(), "codex", root().string()),
            std::vector<std::string>{});
  std::string shown = layout().skillRoot("codex", false);
  // Entries follow folder names, a before b, not the displayed names, and each entry is preceded
  // by a blank line.
  EXPECT_EQ(catalogue(), kHeader +
                             "\n- name: a\n  description: Quorbel skill: a\n  path: " + shown +
                             "/a/SKILL.md\n\n- name: Bee\n  description: buzzes\n  path: " + shown +
                             "/b/SKILL.md\n");
  EXPECT_EQ(testsupport::ModeOf(layout().skillCatalogPath("codex")), 0600u);
}

// One Skill folder that cannot be read must not keep the others from being listed, or
// every later install into that root would fail on it.
TEST_F(SkillCatalogTest, UnreadableSkillFoldersAreLeftOutAndReported) {
  skill("good", "---\nname: Good\n---\n");
  // bare has no SKILL.md, and linked holds one that is a symlink. Both are reported, and the
  // rebuild still succeeds.
  fs::create_directories(root() / "bare");
  fs::create_directories(root() / "linked");
  fs::create_symlink("/etc/hostname", root() / "linked/SKILL.md");
  auto skipped = mcpserve::rebuildSkillCatalogAtRoot(layout(), "codex", root().string());
  ASSERT_TRUE(skipped) << skipped.error().message();
  // The messages come in folder order, bare before linked.
  EXPECT_EQ(*skipped,
            (std::vector<std::string>{
                "open " + (root() / "bare/SKILL.md").string() + ": no such file or directory",
                "refusing to read through symlink: " + (root() / "linked/SKILL.md").string()}));
  EXPECT_EQ(catalogue(), kHeader + "\n- name: Good\n  description: Quorbel skill: good\n  path: " +
                             layout().skillRoot("codex", false) + "/good/SKILL.md\n");
  // The warning gives the count and joins the messages with semicolons.
  EXPECT_EQ(mcpserve::skippedSkillFoldersWarning(*skipped),
            "[quorbel] warning: 2 unreadable Skill folder(s) left out of the catalogue: " +
                (*skipped)[0] + "; " + (*skipped)[1]);
}

TEST_F(SkillCatalogTest, ASwitchListsOnlyTheSkillsOnBothSides) {
  // The new root has a and b, and the current one has b and c as bare folders. Only b is on both
  // sides, and it is read from the new root. Its description falls back to the folder name b, not
  // the frontmatter name Bee.
  skill("a", "# a");
  skill("b", "---\nname: Bee\n---\n");
  fs::path current = dir_.path() / "current";
  fs::create_directories(current / "b");
  fs::create_directories(current / "c");
  std::string shown = layout().skillRoot("codex", false);
  EXPECT_EQ(
      mcpserve::rebuildSkillCatalogForSwitch(layout(), "codex", root().string(), current.string()),
      std::vector<std::string>{});
  EXPECT_EQ(catalogue(), kHeader + "\n- name: Bee\n  description: Quorbel skill: b\n  path: " +
                             shown + "/b/SKILL.md\n");
  // An empty or missing path on either side leaves no Skill in common, so only the header is
  // written.
  for (const std::string& none : {std::string(), (dir_.path() / "missing").string()}) {
    SCOPED_TRACE(none);
    EXPECT_EQ(mcpserve::rebuildSkillCatalogForSwitch(layout(), "codex", root().string(), none),
              std::vector<std::string>{});
    EXPECT_EQ(catalogue(), kHeader);
    EXPECT_EQ(mcpserve::rebuildSkillCatalogForSwitch(layout(), "codex", none, root().string()),
              std::vector<std::string>{});
    EXPECT_EQ(catalogue(), kHeader);
  }
}

TEST_F(SkillCatalogTest, RuntimeRootReadThroughItsPointer) {
  auto layout = this->layout();
  fs::path generation = fs::path(layout.workspaceSkillGenerationsPath("codex")) / "generation-1";
  fs::create_directories(generation / "s");
  testsupport::WriteFileText(generation / "s/SKILL.md", "---\nname: S\n---\n");
  // The relative link target is resolved from the folder holding the link, so the runtime root
  // points into the generations folder beside it. The entries still show the link's path.
  fs::create_symlink(".workspace-skill-generations/generation-1", layout.skillRoot("codex", false));
  EXPECT_EQ(mcpserve::rebuildSkillCatalog(layout, "codex"), std::vector<std::string>{});
  EXPECT_EQ(catalogue(), kHeader + "\n- name: S\n  description: Quorbel skill: s\n  path: " +
                             layout.skillRoot("codex", false) + "/s/SKILL.md\n");
}

}  // namespace
