/*
 * Checks the store's private-folder helpers against real folders in the fixture's scratch
 * directory. ensurePrivateDir creates a folder or tightens it to mode 0700. checkPrivateDirectory
 * only inspects, ensureNoSymlinkParents vets the components above a path, and
 * ensureOwnershipParent prepares the folder of a file. Failures are compared by full message and,
 * where the error carries validation codes, by a category and a branch code through
 * storetest::HasCodes. inFolder runs a call from another working folder and puts the previous one
 * back after it returns.
 */
#include "store/private_dir.h"

#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "fixture.h"
#include "store/validation.h"
#include "support/files.h"

namespace {

namespace fs = std::filesystem;
using testsupport::ModeOf;

// Runs fn with the working folder set to dir.
base::Error inFolder(const fs::path& dir, const std::function<base::Error()>& fn) {
  // Saved first so that later tests, which may use relative paths, run from the folder the suite
  // started in.
  const fs::path previous = fs::current_path();
  fs::current_path(dir);
  base::Error result = fn();
  fs::current_path(previous);
  return result;
}

class EnsurePrivateDirTest : public storetest::StoreTest {};

TEST_F(EnsurePrivateDirTest, CreatesMissingFoldersAndProtectsTheLastOne) {
  // Intermediate folders follow the mask, and 0700 with 0022 removed is still 0700. So both the
  // first and the last folder are expected at 0700.
  testsupport::ScopedUmask mask(0022);
  ASSERT_FALSE(store::ensurePrivateDir(At("a/b/c")));
  EXPECT_EQ(ModeOf(At("a")), 0700u);
  EXPECT_EQ(ModeOf(At("a/b/c")), 0700u);
}

TEST_F(EnsurePrivateDirTest, FoldersMadeOnTheWayFollowTheCreationMask) {
  // Worked example: umask 0200 removes owner write, so the intermediate a is expected at 0500
  // (0700 less 0200). The final a/b is still set to exactly 0700, whatever the mask.
  testsupport::ScopedUmask mask(0200);
  ASSERT_FALSE(store::ensurePrivateDir(At("a/b")));
  EXPECT_EQ(ModeOf(At("a")), 0500u);
  EXPECT_EQ(ModeOf(At("a/b")), 0700u);
}

TEST_F(EnsurePrivateDirTest, AnExistingOpenFolderIsMadePrivate) {
  fs::create_directory(At("state"));
  // An existing folder opened to 0755 is expected to be tightened in place rather than refused.
  fs::permissions(At("state"), fs::perms(0755));
  ASSERT_FALSE(store::ensurePrivateDir(At("state")));
  EXPECT_EQ(ModeOf(At("state")), 0700u);
}

TEST_F(EnsurePrivateDirTest, ExistingParentsAreLeftAsTheyAre) {
  fs::create_directory(At("open"));
  // Only the final folder is made private; a parent that already exists keeps its 0755.
  fs::permissions(At("open"), fs::perms(0755));
  ASSERT_FALSE(store::ensurePrivateDir(At("open/private")));
  EXPECT_EQ(ModeOf(At("open")), 0755u);
  EXPECT_EQ(ModeOf(At("open/private")), 0700u);
}

TEST_F(EnsurePrivateDirTest, AnUncleanOrRelativePathIsResolvedFirst) {
  // The doubled slash, the y/../y detour and the trailing slash all resolve to x/y, which must end
  // up 0700.
  ASSERT_FALSE(store::ensurePrivateDir(At("x//y/../y/")));
  EXPECT_EQ(ModeOf(At("x/y")), 0700u);
  // Run from inside the scratch folder so that the relative rel/dir lands under it.
  base::Error err = inFolder(dir_.path(), [] { return store::ensurePrivateDir("rel/dir"); });
  ASSERT_FALSE(err) << err.message();
  EXPECT_EQ(ModeOf(At("rel/dir")), 0700u);
}

TEST_F(EnsurePrivateDirTest, AFolderOfAnotherUserIsRefused) {
  fs::create_directory(At("theirs"));
  // Called after the folder exists. The expected message has no validation-code suffix, unlike the
  // type failures below.
  PretendAnotherUser();
  base::Error err = store::ensurePrivateDir(At("theirs"));
  EXPECT_EQ(err.message(),
            "store: private directory " + At("theirs") + " is not owned by the current user");
}

TEST_F(EnsurePrivateDirTest, ASymbolicLinkOrFileOnTheWayIsRefused) {
  fs::create_directory(At("real"));
  fs::create_directory_symlink(At("real"), At("link"));
  testsupport::WriteFileText(At("file"), "x");
  // Each case pairs the requested folder with the component the error must name. For link/sub or
  // file/sub that component is the link or file itself, not the deeper path.
  struct Case {
    const char* name;
    std::string folder;
    std::string component;
  } cases[] = {
      {"LinkInTheMiddle", At("link/sub"), At("link")},
      {"LinkAtTheEnd", At("link"), At("link")},
      {"FileInTheMiddle", At("file/sub"), At("file")},
      {"FileAtTheEnd", At("file"), At("file")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    base::Error err = store::ensurePrivateDir(c.folder);
    EXPECT_TRUE(storetest::HasCodes(err, "private_directory", "posix_path_component"))
        << err.message();
    EXPECT_EQ(err.message(), "store: directory component " + c.component +
                                 " is not a directory: store validation: private_directory");
  }
  // Shows the refusal comes before any folder is made: nothing appears inside real through
  // link/sub.
  EXPECT_FALSE(fs::exists(At("real/sub"))) << "nothing is created through the link";
}

TEST_F(EnsurePrivateDirTest, AnEmptyPathIsRefused) {
  // An empty path gets a plain message with no validation code.
  EXPECT_EQ(store::ensurePrivateDir("").message(), "store: empty directory path");
}

class CheckPrivateDirectoryTest : public storetest::StoreTest {};

TEST_F(CheckPrivateDirectoryTest, AcceptsOnlyAPrivateFolderOfTheEffectiveUser) {
  fs::create_directory(At("ok"));
  fs::permissions(At("ok"), fs::perms(0700));
  EXPECT_FALSE(store::checkPrivateDirectory(At("ok")));

  fs::create_directory(At("open"));
  // 0750 differs from 0700 only by group read and execute, yet that is enough to fail. The mode is
  // printed as four octal digits.
  fs::permissions(At("open"), fs::perms(0750));
  base::Error err = store::checkPrivateDirectory(At("open"));
  EXPECT_TRUE(storetest::HasCodes(err, "directory_mode", "posix_directory_mode"));
  EXPECT_EQ(err.message(), "store: private directory " + At("open") +
                               " has mode 0750, want 0700: store validation: directory_mode");

  fs::create_directory_symlink(At("ok"), At("link"));
  // A link to the accepted folder is refused as not a directory. The check looks at the link
  // itself, as the lstat in the next message also shows.
  EXPECT_EQ(store::checkPrivateDirectory(At("link")).message(),
            "store: private directory " + At("link") + " is not a directory");

  err = store::checkPrivateDirectory(At("missing"));
  // Only the prefix is compared, since the rest comes from the system error text.
  EXPECT_EQ(err.message().rfind("store: inspect private directory " + At("missing") + ": lstat", 0),
            0u)
      << err.message();

  // Called last; after it, the same folder that passed at the top is refused on ownership.
  PretendAnotherUser();
  EXPECT_EQ(store::checkPrivateDirectory(At("ok")).message(),
            "store: private directory " + At("ok") + " is not owned by the current user");
}

class EnsureNoSymlinkParentsTest : public storetest::StoreTest {};

TEST_F(EnsureNoSymlinkParentsTest, RefusesALinkOrFileAboveButNotTheLastElement) {
  fs::create_directories(At("real/sub"));
  fs::create_directory_symlink(At("real"), At("link"));
  testsupport::WriteFileText(At("file"), "x");
  // last-link is the final element of its path, so it must not be refused.
  fs::create_symlink(At("real"), At("real/last-link"));

  EXPECT_FALSE(store::ensureNoSymlinkParents(At("real/sub/state.json")));
  // A link as the last element passes, and so does a path whose parents do not exist yet. Only
  // existing components above the last one are judged.
  EXPECT_FALSE(store::ensureNoSymlinkParents(At("real/last-link")));
  EXPECT_FALSE(store::ensureNoSymlinkParents(At("missing/deeper/state.json")));

  base::Error err = store::ensureNoSymlinkParents(At("link/sub/state.json"));
  EXPECT_TRUE(storetest::HasCodes(err, "symlink", "posix_parent_symlink"));
  EXPECT_EQ(err.message(),
            "store: refusing symlink directory " + At("link") + ": store validation: symlink");

  // A plain file above the last element is a private_directory failure with its own branch, not a
  // symlink one.
  err = store::ensureNoSymlinkParents(At("file/state.json"));
  EXPECT_TRUE(storetest::HasCodes(err, "private_directory", "posix_parent_component"));
  EXPECT_EQ(err.message(), "store: path component " + At("file") +
                               " is not a directory: store validation: private_directory");
}

class EnsureOwnershipParentTest : public storetest::StoreTest {};

TEST_F(EnsureOwnershipParentTest, PreparesTheFolderOfTheFile) {
  // The folder state is created and forced to 0700.
  ASSERT_FALSE(store::ensureOwnershipParent(At("state/native-ownership-1.json")));
  EXPECT_EQ(ModeOf(At("state")), 0700u);
}

TEST_F(EnsureOwnershipParentTest, AFileInTheWorkingFolderOnlyChecksTheParents) {
  // Opened to 0755 first so that any tightening would show. A bare file name has the working
  // folder as its parent, which is only checked.
  fs::permissions(dir_.path(), fs::perms(0755));
  base::Error err = inFolder(dir_.path(), [] { return store::ensureOwnershipParent("m.json"); });
  EXPECT_FALSE(err) << err.message();
  EXPECT_EQ(ModeOf(dir_.path()), 0755u) << "the working folder is not forced private";
}

}  // namespace
