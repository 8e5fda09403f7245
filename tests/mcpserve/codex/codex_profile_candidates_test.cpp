// Finding Codex login folders under a search root on real files.
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "mcpserve/codex/codex_profile_candidates.h"
#include "support/files.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;

// Each test gets a fresh temporary folder, and every expected path is built from the canonical
// form of its root so it compares equal to the strings the walk reports.
class CodexProfileCandidatesTest : public testing::Test {
 protected:
  // A login folder at `relative` holding `credential`.
  fs::path login(const std::string& relative, const std::string& credential = "auth.json") {
    fs::path folder = root() / relative;
    // Missing parents are made as well, so "a/b/.codex" also creates "a" and "a/b".
    fs::create_directories(folder);
    testsupport::WriteFileText(folder / credential, "{}");
    return folder;
  }
  fs::path root() const { return fs::canonical(dir_.path()); }

  testsupport::TempDir dir_;
};

TEST_F(CodexProfileCandidatesTest, FindsLoginFoldersDownToDepthTwo) {
  fs::path top = login(".codex");
  fs::path work = login(".codex-work", "credentials.json");
  fs::path ci = login("projects/.codex_ci", "oauth.json");
  login("a/b/.codex");                                      // Depth 3: not examined.
  fs::create_directories(root() / ".codex-old");            // No credentials: passed over.
  login(".codex-old/.codex-inner");                         // Never entered.
  login(".codex-work/.codex-nested");                       // A login folder is not entered.
  fs::create_directories(root() / ".codex-dir/auth.json");  // A folder is no credential.
  // One link names a login folder and the other a folder holding one, yet the expected candidates
  // contain neither, so the walk does not follow links.
  fs::create_directory_symlink(top, root() / ".codex-link");
  fs::create_directory_symlink(root() / "projects", root() / "linked-projects");

  mcpserve::codexProfileWalk walk = mcpserve::codexProfileCandidates(root().string());
  // Root-level folders come first, then the depth-two "projects/.codex_ci".
  EXPECT_EQ(walk.Candidates, (std::vector<std::string>{top, work, ci}));
  EXPECT_TRUE(walk.Skipped.empty()) << "the folder without credentials gives no entry";
}

TEST_F(CodexProfileCandidatesTest, TheRootItselfMayBeTheLoginFolder) {
  // ".credentials.json" is another credential name that qualifies a folder.
  fs::path top = login(".codex", ".credentials.json");
  EXPECT_EQ(mcpserve::codexProfileCandidates(top.string()).Candidates,
            std::vector<std::string>{top.string()});
}

TEST_F(CodexProfileCandidatesTest, AtMostThirtyTwoCandidates) {
  // Makes forty login folders, ".codex-100" through ".codex-139".
  for (int i = 0; i < 40; ++i) login(".codex-" + std::to_string(100 + i));
  mcpserve::codexProfileWalk walk = mcpserve::codexProfileCandidates(root().string());
  ASSERT_EQ(walk.Candidates.size(), 32u);
  // Thirty-two kept in name order ends at 100 + 31 = 131, so the walk stops at the cap and does
  // not pick a later subset.
  EXPECT_EQ(walk.Candidates.back(), (root() / ".codex-131").string());
}

TEST_F(CodexProfileCandidatesTest, UnreadableRootIsOneSkip) {
  testsupport::WriteFileText(root() / "plain", "x");
  // A regular file given as the search root gives no candidates, and its skip is named by the last
  // path component, "plain".
  mcpserve::codexProfileWalk walk = mcpserve::codexProfileCandidates((root() / "plain").string());
  EXPECT_TRUE(walk.Candidates.empty());
  EXPECT_EQ(walk.Skipped,
            (std::vector<mcpserve::codexProfileSkip>{{"plain", "search root is unreadable"}}));
}

// ".codex" alone reads "Codex default"; a leading ".codex-" or ".codex_" is stripped, and
// stripping repeats, so ".codex-.codex_x" becomes ".codex_x" and then "x"; a prefix with nothing
// after it keeps the whole name.
TEST(CodexProfileDisplayNameTest, Names) {
  struct Case {
    const char* folder;
    const char* want;
  } cases[] = {{"/h/.codex", "Codex default"}, {"/h/.codex-work", "work"},
               {"/h/.codex_ci", "ci"},         {"/h/.codex-", ".codex-"},
               {"/h/.codex-.codex_x", "x"},    {"/h/.codex_", ".codex_"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.folder);
    EXPECT_EQ(mcpserve::codexProfileDisplayName(c.folder), c.want);
  }
}

}  // namespace
