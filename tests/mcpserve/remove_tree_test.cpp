// Removing folders with everything in them on real files, never through a link.
#include <filesystem>

#include <gtest/gtest.h>

#include "mcpserve/remove_tree.h"
#include "support/files.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;

// The tree mixes nested folders, plain files, a link to a folder outside the tree and a link to a
// file outside it, so a single call checks that links are deleted as entries while the folder and
// file they name survive.
TEST(RemoveTreeTest, RemovesEverythingBelowButNothingALinkNames) {
  testsupport::TempDir dir;
  fs::path outside = dir.path() / "outside";
  fs::create_directories(outside / "keep");
  testsupport::WriteFileText(outside / "keep/file", "x");
  fs::path tree = dir.path() / "tree";
  fs::create_directories(tree / "a/b/c");
  testsupport::WriteFileText(tree / "a/b/c/deep", "1");
  testsupport::WriteFileText(tree / "top", "2");
  fs::create_directory_symlink(outside, tree / "a/folder-link");
  fs::create_symlink(outside / "keep/file", tree / "file-link");

  // removeTree returns an error object that tests false on success, so ASSERT_FALSE here means the
  // removal worked.
  ASSERT_FALSE(mcpserve::removeTree(tree.string()));
  // symlink_status does not follow links, so a dangling link left at the tree path would still
  // count as existing.
  EXPECT_FALSE(fs::exists(fs::symlink_status(tree)));
  EXPECT_EQ(testsupport::ReadFileText(outside / "keep/file"), "x") << "links removed, not entered";

  // Removal is idempotent: a path that no longer exists succeeds, and so does one whose parent
  // folders are missing too.
  EXPECT_FALSE(mcpserve::removeTree(tree.string())) << "a missing path is success";
  EXPECT_FALSE(mcpserve::removeTree((dir.path() / "no/such/folder").string()));
  // A plain file at the given path is removed as well; the path need not be a folder.
  testsupport::WriteFileText(dir.path() / "plain", "3");
  ASSERT_FALSE(mcpserve::removeTree((dir.path() / "plain").string()));
  EXPECT_FALSE(fs::exists(dir.path() / "plain"));
}

// Here the link lies above the target rather than inside it, so the whole call is refused, the
// message names the link, and the real folder behind it stays.
TEST(RemoveTreeTest, ALinkOnTheWayIsRefused) {
  testsupport::TempDir dir;
  fs::create_directories(dir.path() / "real/tree");
  fs::create_directory_symlink(dir.path() / "real", dir.path() / "via");
  base::Error err = mcpserve::removeTree((dir.path() / "via/tree").string());
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message(),
            "refusing to traverse symlink in path: " + (dir.path() / "via").string());
  EXPECT_TRUE(fs::exists(dir.path() / "real/tree"));
}

}  // namespace
