/*
 * Tests MakeFolders, which creates a folder and any missing parents with a given mode that the
 * process umask filters; ScopedUmask sets that umask for each test. Existing folders keep their
 * mode, and a file in the path fails with ENOTDIR, naming the path.
 */
#include "base/system/folders.h"

#include <gtest/gtest.h>

#include "base/system/os_error.h"
#include "support/files.h"
#include "support/temp_dir.h"

namespace {

TEST(MakeFoldersTest, CreatesMissingParentsWithTheModeAndKeepsExistingOnes) {
  testsupport::TempDir dir;
  testsupport::ScopedUmask mask(022);
  ASSERT_FALSE(base::MakeFolders((dir.path() / "a").string(), 0755));
  // "a" already exists and keeps 0755; b and c are created with 0700, and the trailing slash is
  // accepted.
  ASSERT_FALSE(base::MakeFolders((dir.path() / "a/b/c/").string(), 0700));
  EXPECT_EQ(testsupport::ModeOf(dir.path() / "a"), 0755u);
  EXPECT_EQ(testsupport::ModeOf(dir.path() / "a/b"), 0700u);
  EXPECT_EQ(testsupport::ModeOf(dir.path() / "a/b/c"), 0700u);
}

TEST(MakeFoldersTest, TheCreationMaskFiltersTheMode) {
  testsupport::TempDir dir;
  testsupport::ScopedUmask mask(077);
  ASSERT_FALSE(base::MakeFolders((dir.path() / "shared").string(), 0777));
  // 0777 filtered by umask 077 leaves 0700.
  EXPECT_EQ(testsupport::ModeOf(dir.path() / "shared"), 0700u);
}

TEST(MakeFoldersTest, AFileInTheWayIsNotAFolder) {
  testsupport::TempDir dir;
  testsupport::WriteFileText(dir.path() / "file", "x");
  base::Error last = base::MakeFolders((dir.path() / "file").string(), 0700);
  EXPECT_TRUE(base::IsErrno(last, ENOTDIR));
  EXPECT_EQ(last.message(), "mkdir " + (dir.path() / "file").string() + ": not a directory");
  // A path through the file fails the same way, and the message names the full requested path.
  base::Error inner = base::MakeFolders((dir.path() / "file/sub").string(), 0700);
  EXPECT_EQ(inner.message(), "mkdir " + (dir.path() / "file/sub").string() + ": not a directory");
}

}  // namespace
