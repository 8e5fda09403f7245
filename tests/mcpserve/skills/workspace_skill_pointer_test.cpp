// The Skill cache pointer of a target on real files: preparing it (a legacy folder turned
// into a generation in one exchange), switching it, and setting it back.
#include <filesystem>
#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "mcpserve/runtime/runtime_layout.h"
#include "mcpserve/skills/workspace_skill_pointer.h"
#include "support/files.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;

// Each test builds its own fixture, so every test starts with an empty temporary folder holding a
// "work" directory and a "cache" home, and no pointer or generations folder is shared between
// tests.
class WorkspaceSkillPointerTest : public testing::Test {
 protected:
  // Members are initialised in declaration order: dir_ must exist before layout_ reads its path,
  // and layout_ before active_ and generations_ ask it for paths. Reordering the fields would
  // break this.
  WorkspaceSkillPointerTest()
      : layout_((dir_.path() / "work").string(), {.CacheHome = (dir_.path() / "cache").string()}),
        active_(layout_.skillRoot("codex", false)),
        generations_(layout_.workspaceSkillGenerationsPath("codex")) {}

  // A generation folder holding one file; gives its link text.
  std::string generation(const std::string& name) {
    fs::create_directories(fs::path(generations_) / name);
    testsupport::WriteFileText(fs::path(generations_) / name / "mark", name);
    // The link text is relative, the form read_symlink gives back in the checks. It holds because
    // the generations folder sits beside the pointer, as the directory listing in the first test
    // shows.
    return ".workspace-skill-generations/" + name;
  }
  std::string linkText() const { return fs::read_symlink(active_).string(); }
  // Reading "mark" through the pointer follows the link, so the text names the generation it now
  // resolves to. A missing or unreadable file yields "".
  std::string seenThroughPointer() const {
    return testsupport::ReadFileText(fs::path(active_) / "mark").value_or("");
  }

  testsupport::TempDir dir_;
  mcpserve::RuntimeLayout layout_;
  std::string active_;
  std::string generations_;
};

TEST_F(WorkspaceSkillPointerTest, MissingRootHasNoPreviousPointer) {
  // With no root at all, prepare only makes the generations folder and records no previous
  // pointer. The snapshot therefore equals one with just the three names set.
  auto snapshot = mcpserve::prepareWorkspaceSkillPointer(layout_, "codex");
  ASSERT_TRUE(snapshot) << snapshot.error().message();
  EXPECT_EQ(*snapshot, (mcpserve::workspaceSkillPointerSnapshot{
                           .Target = "codex", .Active = active_, .Generations = generations_}));
  EXPECT_TRUE(fs::is_directory(generations_));
  EXPECT_FALSE(fs::exists(fs::symlink_status(active_)));

  ASSERT_FALSE(mcpserve::replaceWorkspaceSkillPointer(active_, generation("generation-1")));
  EXPECT_EQ(seenThroughPointer(), "generation-1");
  // Restoring a snapshot that had no previous pointer removes the pointer the replace made.
  ASSERT_FALSE(mcpserve::restoreWorkspaceSkillPointer(*snapshot));
  EXPECT_FALSE(fs::exists(fs::symlink_status(active_))) << "the new pointer removed";
  // Only the generations folder remains beside the pointer's place, so replacing leaves no
  // temporary link behind.
  EXPECT_EQ(testsupport::DirEntries(fs::path(active_).parent_path()),
            std::vector<std::string>{".workspace-skill-generations"})
      << "no link under construction left behind";
}

TEST_F(WorkspaceSkillPointerTest, PointerKeptAndSetBack) {
  std::string old = generation("generation-1");
  // A relative link into the generations folder is the form prepare accepts as an existing
  // pointer.
  fs::create_symlink(old, active_);
  auto snapshot = mcpserve::prepareWorkspaceSkillPointer(layout_, "codex");
  ASSERT_TRUE(snapshot) << snapshot.error().message();
  EXPECT_TRUE(snapshot->PreviousExists);
  EXPECT_EQ(snapshot->PreviousTarget, old);

  ASSERT_FALSE(mcpserve::replaceWorkspaceSkillPointer(active_, generation("generation-2")));
  EXPECT_EQ(seenThroughPointer(), "generation-2");
  ASSERT_FALSE(mcpserve::restoreWorkspaceSkillPointer(*snapshot));
  EXPECT_EQ(linkText(), old);
  fs::remove(active_);
  // With the pointer gone, restore must make the link again from PreviousTarget rather than only
  // rewrite one that exists.
  ASSERT_FALSE(mcpserve::restoreWorkspaceSkillPointer(*snapshot)) << "a missing pointer recreated";
  EXPECT_EQ(linkText(), old);
}

TEST_F(WorkspaceSkillPointerTest, LegacyFolderBecomesAGenerationWithoutCopying) {
  // A real folder sits in the pointer's place, holding a subfolder and a mark file.
  fs::create_directories(fs::path(active_) / "skill");
  testsupport::WriteFileText(fs::path(active_) / "mark", "legacy");
  auto snapshot = mcpserve::prepareWorkspaceSkillPointer(layout_, "codex");
  ASSERT_TRUE(snapshot) << snapshot.error().message();
  // Prepare put a link where the folder was. The mark and the subfolder, reached through it, show
  // the folder's contents now live in a generation.
  ASSERT_TRUE(fs::is_symlink(active_));
  EXPECT_TRUE(snapshot->PreviousExists);
  EXPECT_EQ(snapshot->PreviousTarget, linkText());
  // The generation name has a fixed prefix and a varying rest, so only the prefix is checked.
  EXPECT_TRUE(linkText().starts_with(".workspace-skill-generations/generation-legacy-"))
      << linkText();
  EXPECT_EQ(seenThroughPointer(), "legacy");
  EXPECT_TRUE(fs::is_directory(fs::path(active_) / "skill"));

  ASSERT_FALSE(mcpserve::replaceWorkspaceSkillPointer(active_, generation("generation-1")));
  ASSERT_FALSE(mcpserve::restoreWorkspaceSkillPointer(*snapshot));
  EXPECT_EQ(seenThroughPointer(), "legacy") << "a rollback points back at the legacy folder";
}

TEST_F(WorkspaceSkillPointerTest, BadRootsAreRefused) {
  fs::create_directories(generations_);
  fs::create_directories(dir_.path() / "elsewhere");
  // Each case arranges one bad root. The want field is a prefix of the message, since the dangling
  // case's message goes on after its last ": ".
  struct Case {
    const char* name;
    std::function<void()> arrange;
    std::string want;
  } cases[] = {
      {"RegularFile", [&] { testsupport::WriteFileText(active_, "x"); },
       "Skill cache is not a directory or generation pointer: " + active_},
      {"LeavesTheGenerations", [&] { fs::create_symlink(dir_.path() / "elsewhere", active_); },
       "Skill cache pointer leaves Quorbel generations: " + active_},
      {"Dangling", [&] { fs::create_symlink(".workspace-skill-generations/gone", active_); },
       "Skill cache pointer is dangling: " + active_ + ": "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears the previous case's file or link before the next case is arranged.
    fs::remove(active_);
    c.arrange();
    auto snapshot = mcpserve::prepareWorkspaceSkillPointer(layout_, "codex");
    ASSERT_FALSE(snapshot);
    EXPECT_TRUE(snapshot.error().message().starts_with(c.want)) << snapshot.error().message();
  }
}

TEST_F(WorkspaceSkillPointerTest, RestoreRefusesARealFolderAndAStrayPointer) {
  mcpserve::workspaceSkillPointerSnapshot none{
      .Target = "codex", .Active = active_, .Generations = generations_};
  fs::create_directories(active_);
  fs::create_directories(generations_);
  // Even a snapshot with no previous pointer refuses to remove a real folder found in the
  // pointer's place.
  base::Error err = mcpserve::restoreWorkspaceSkillPointer(none);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message(), "refusing to restore non-pointer Skill cache: " + active_);

  fs::remove(active_);
  fs::create_directories(dir_.path() / "elsewhere");
  fs::create_symlink(dir_.path() / "elsewhere", active_);
  // A link leading outside the generations folder fails the same check prepare makes, and restore
  // leaves the link in place.
  err = mcpserve::restoreWorkspaceSkillPointer(none);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message(), "Skill cache pointer leaves Quorbel generations: " + active_);
  EXPECT_TRUE(fs::is_symlink(active_)) << "a pointer that fails the check is kept";
}

}  // namespace
