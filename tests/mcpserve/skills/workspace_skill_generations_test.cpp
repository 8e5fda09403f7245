// Generation folders on real files: staging one from Skill sources, publishing it, and
// collecting old ones.
#include <chrono>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/concurrency/context.h"
#include "mcpserve/runtime/runtime_layout.h"
#include "mcpserve/skills/workspace_skill_generations.h"
#include "support/files.h"
#include "support/temp_dir.h"

namespace {

using nlohmann::json;
namespace fs = std::filesystem;
using std::chrono::minutes;

// Each test gets its own temporary folder, with the work directory and the cache home below it,
// and pointer_ pairs the codex skill root that layout_ gives, as the link to publish, with the
// codex generations folder.
class WorkspaceSkillGenerationsTest : public testing::Test {
 protected:
  // The members are built in declaration order, so dir_ exists before layout_ reads its path, and
  // layout_ before pointer_ asks it for the two paths.
  WorkspaceSkillGenerationsTest()
      : layout_((dir_.path() / "work").string(), {.CacheHome = (dir_.path() / "cache").string()}),
        pointer_{.Target = "codex",
                 .Active = layout_.skillRoot("codex", false),
                 .Generations = layout_.workspaceSkillGenerationsPath("codex")} {}

  // The id differs from the slug; the description becomes the front matter of the staged SKILL.md,
  // as StagedThenPublished checks.
  static mcpserve::workspaceSkillSource source(const std::string& slug, json files) {
    return {"id-" + slug, slug, "about " + slug, std::move(files)};
  }
  // A generation folder last modified `age` before `now_`.
  void oldGeneration(const std::string& name, minutes age) {
    fs::path path = fs::path(pointer_.Generations) / name;
    fs::create_directories(path);
    // Setting the folder's time back by `age` is what collection later compares with the time it
    // is given.
    fs::last_write_time(path, fs::file_time_type::clock::now() - age);
  }
  std::vector<std::string> generations() const {
    return testsupport::DirEntries(pointer_.Generations);
  }

  testsupport::TempDir dir_;
  mcpserve::RuntimeLayout layout_;
  mcpserve::workspaceSkillPointerSnapshot pointer_;
};

// Each source is staged as a folder named by its slug inside a fresh generation-* folder, and
// nothing is visible at the active path until publishing turns it into a link.
TEST_F(WorkspaceSkillGenerationsTest, StagedThenPublished) {
  auto staged = mcpserve::stageWorkspaceSkillGeneration(
      base::Context::Background(), layout_, "codex", pointer_,
      {source("one", {{{"path", "SKILL.md"}, {"content", "# One"}}}),
       source("two", {{{"path", "x.md"}, {"content", "x"}}})});
  ASSERT_TRUE(staged) << staged.error().message();
  EXPECT_TRUE(fs::path(staged->Staging).filename().string().starts_with("generation-"));
  EXPECT_EQ(testsupport::DirEntries(staged->Staging), (std::vector<std::string>{"one", "two"}));
  EXPECT_EQ(testsupport::ReadFileText(fs::path(staged->Staging) / "one/SKILL.md"),
            "---\nname: \"one\"\ndescription: \"about one\"\n---\n\n# One");
  EXPECT_FALSE(staged->Published);
  // symlink_status is used so that even a dangling link at the active path would count as present.
  EXPECT_FALSE(fs::exists(fs::symlink_status(pointer_.Active))) << "not seen before publishing";

  ASSERT_FALSE(mcpserve::publishWorkspaceSkillGeneration(*staged));
  EXPECT_TRUE(staged->Published);
  // The link is relative to the folder holding it, so it keeps working if the work directory is
  // moved.
  EXPECT_EQ(fs::read_symlink(pointer_.Active),
            ".workspace-skill-generations/" + fs::path(staged->Staging).filename().string());
  auto current = mcpserve::currentWorkspaceGeneration(pointer_.Active, pointer_.Generations);
  ASSERT_TRUE(current) << current.error().message();
  EXPECT_EQ(*current, fs::canonical(staged->Staging).string());
}

// The first source is written before the second is refused, so an empty generations folder shows
// that the partly staged folder was removed.
TEST_F(WorkspaceSkillGenerationsTest, FailingSourceRemovesTheStagedFolder) {
  auto staged = mcpserve::stageWorkspaceSkillGeneration(
      base::Context::Background(), layout_, "codex", pointer_,
      {source("one", {{{"path", "a.md"}, {"content", "a"}}}),
       source("two", {{{"path", "../escape"}, {"content", "x"}}})});
  ASSERT_FALSE(staged);
  EXPECT_EQ(staged.error().message(), "unsafe path in skill: ../escape");
  EXPECT_TRUE(generations().empty());
}

// The context is cancelled before the call, so staging must check it and clean up before writing
// anything lasting.
TEST_F(WorkspaceSkillGenerationsTest, AnEndedCallStopsTheStagingAndRemovesTheFolder) {
  auto [ctx, cancel] = base::Scoped(base::WithCancel(base::Context::Background()));
  cancel.Cancel();
  auto staged = mcpserve::stageWorkspaceSkillGeneration(
      ctx, layout_, "codex", pointer_, {source("one", {{{"path", "a.md"}, {"content", "a"}}})});
  ASSERT_FALSE(staged);
  EXPECT_EQ(staged.error().message(), "context canceled");
  EXPECT_TRUE(generations().empty());
}

// Worked through: f, g and h (1 to 3 minutes) are the three newest, e (4 minutes) is young, a is
// kept because the link points to it, and b, c and d (30 to 50 minutes) are removed, so the age
// limit lies above 4 minutes and at most 30.
TEST_F(WorkspaceSkillGenerationsTest, CollectionKeepsTheNewestTheYoungAndTheCurrent) {
  oldGeneration("generation-a", minutes(60));  // Current, though old.
  oldGeneration("generation-b", minutes(50));
  oldGeneration("generation-c", minutes(40));
  oldGeneration("generation-d", minutes(30));
  oldGeneration("generation-e", minutes(4));  // Fourth newest, but young.
  oldGeneration("generation-f", minutes(3));
  oldGeneration("generation-g", minutes(2));
  oldGeneration("generation-h", minutes(1));
  oldGeneration("generation-legacy-1", minutes(90));
  fs::create_directories(dir_.path() / "outside");
  fs::create_directory_symlink(dir_.path() / "outside",
                               fs::path(pointer_.Generations) / "generation-link");
  testsupport::WriteFileText(fs::path(pointer_.Generations) / "generation-file", "x");
  // The link is made the way publishing makes it, relative, so the current generation is found the
  // same way.
  fs::create_directory_symlink(".workspace-skill-generations/generation-a", pointer_.Active);

  mcpserve::gcWorkspaceSkillGenerations(pointer_.Active, pointer_.Generations,
                                        std::chrono::system_clock::now());
  EXPECT_EQ(generations(),
            (std::vector<std::string>{"generation-a", "generation-e", "generation-f",
                                      "generation-file", "generation-g", "generation-h",
                                      "generation-legacy-1", "generation-link"}))
      << "the three newest, the young, the current, legacy ones and anything not a folder";
  // The folder the kept link points at is never touched.
  EXPECT_TRUE(fs::exists(dir_.path() / "outside"));
}

// With no link at the active path, no generation can be known as current, so nothing is removed
// even though four old ones are one more than the three newest.
TEST_F(WorkspaceSkillGenerationsTest, CollectionStopsWithoutACurrentGeneration) {
  for (const char* name : {"generation-1", "generation-2", "generation-3", "generation-4"})
    oldGeneration(name, minutes(60));
  mcpserve::gcWorkspaceSkillGenerations(pointer_.Active, pointer_.Generations,
                                        std::chrono::system_clock::now());
  EXPECT_EQ(generations().size(), 4u) << "no pointer: nothing collected";
}

}  // namespace
