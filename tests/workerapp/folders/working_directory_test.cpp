// Choosing and preparing the working folder, and the worker's private temporary folders.
#include "workerapp/folders/working_directory.h"

#include <sys/stat.h>

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "support/files.h"
#include "support/temp_dir.h"
#include "workerapp/folders/private_folders.h"

namespace workerapp {
namespace {

namespace fs = std::filesystem;

// Each test gets a fresh temporary tree with root and tmp folders, and roots() makes root the only
// allowed root and tmp the temporary base.
class WorkingDirectoryTest : public testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(root());
    fs::create_directories(tmp());
  }
  std::string root() const { return (dir_.path() / "root").string(); }
  std::string tmp() const { return (dir_.path() / "tmp").string(); }
  workingDirectoryRoots roots() const {
    return {.Root = root(), .Directories = {}, .TemporaryDirectory = tmp()};
  }
  static workercore::Command command(std::string folder, bool temporary = false) {
    workercore::Command made;
    made.Directory = std::move(folder);
    made.TemporaryDir = temporary;
    return made;
  }

  testsupport::TempDir dir_;
};

TEST_F(WorkingDirectoryTest, Table) {
  // The mode 0751 differs from the mode new folders get, so the case can show that an existing
  // folder is left as it is.
  fs::create_directories(root() + "/existing");
  ::chmod((root() + "/existing").c_str(), 0751);
  fs::create_directories(dir_.path() / "elsewhere");
  // The link points outside the root yet is accepted, because the root check is lexical, as
  // PathWithinTest shows, and does not follow links.
  fs::create_directory_symlink(dir_.path() / "elsewhere", root() + "/link");
  testsupport::WriteFileText(root() + "/file", "x");
  // Temporary commands are allowed only below this path, and the folders leading to it are made
  // private.
  const std::string sessions = tmp() + "/quorbel/sessions";
  struct Case {
    const char* name;
    workercore::Command command;
    std::string want;     // The folder, when it succeeds.
    std::string failure;  // The failure's text, when it fails.
    mode_t mode;          // The folder's mode afterwards; 0 = not checked.
  };
  // The cases share the fixture's tree and run in order, and the last one creates the temporary
  // parents that the checks after the loop inspect. A new ordinary folder gets 0755 and a new
  // temporary one gets 0700.
  const Case cases[] = {
      {"EmptyDirIsTheRoot", command(""), root(), "", 0},
      {"TheRootItselfIsAllowed", command(root()), root(), "", 0},
      {"DotDotIsResolvedLexically", command(root() + "/a/../b"), root() + "/b", "", 0755},
      {"OutsideTheRootFails", command(root() + "/../other"), "",
       "working directory " + dir_.path().string() + "/other is outside the worker's allowed roots",
       0},
      {"LinkInsideTheRootIsAccepted", command(root() + "/link"), root() + "/link", "", 0},
      {"ExistingFolderKeepsItsMode", command(root() + "/existing"), root() + "/existing", "", 0751},
      {"FileIsRefused", command(root() + "/file"), "",
       "working directory path exists but is not a directory: " + root() + "/file", 0},
      {"TemporaryOutsideSessionsFails", command(root() + "/t", true), "",
       "working directory " + root() + "/t is outside the worker's allowed roots", 0},
      {"NewTemporaryFolderIsPrivate", command(sessions + "/s1/w", true), sessions + "/s1/w", "",
       0700},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = prepareWorkingDirectory(c.command, roots());
    if (!c.failure.empty()) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().message(), c.failure);
      continue;
    }
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(*got, c.want);
    if (c.mode != 0) {
      EXPECT_EQ(testsupport::ModeOf(*got), c.mode);
    }
  }
  // Parents created on the way to a temporary folder also end up private, not only the folder
  // itself.
  EXPECT_EQ(testsupport::ModeOf(tmp() + "/quorbel"), 0700u);
  EXPECT_EQ(testsupport::ModeOf(sessions), 0700u);
}

TEST_F(WorkingDirectoryTest, AllowedRootsComeFromDirectories) {
  fs::create_directories(dir_.path() / "other");
  workingDirectoryRoots custom = roots();
  // Once Directories is set, it replaces Root as the allowed roots: root()/x is refused while
  // other/x is accepted, and the blank entry does not change that.
  custom.Directories = {"  ", (dir_.path() / "other").string()};
  EXPECT_TRUE(prepareWorkingDirectory(command((dir_.path() / "other/x").string()), custom));
  EXPECT_FALSE(prepareWorkingDirectory(command(root() + "/x"), custom));
}

TEST_F(WorkingDirectoryTest, TemporaryFoldersMustBeTheWorkersOwn) {
  // Another user could plant "quorbel" as a link to steer where agents run.
  fs::create_directories(dir_.path() / "planted/sessions");
  // Makes the first component of the temporary path a link into another tree, and preparing must
  // refuse it rather than create the session folder at the link's target.
  fs::create_directory_symlink(dir_.path() / "planted", tmp() + "/quorbel");
  auto got = prepareWorkingDirectory(command(tmp() + "/quorbel/sessions/s", true), roots());
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), "secure temporary working directory: " + tmp() +
                                       "/quorbel is a symbolic link or not a directory");
  EXPECT_FALSE(fs::exists(dir_.path() / "planted/sessions/s"));
}

TEST_F(WorkingDirectoryTest, LooseTemporaryFoldersAreMadePrivate) {
  // For existing loose folders, the shared parent is tightened from 0777 to 0700 while the session
  // folder keeps 0755, so only the parents are forced private.
  fs::create_directories(tmp() + "/quorbel/sessions/kept");
  ::chmod((tmp() + "/quorbel").c_str(), 0777);
  ::chmod((tmp() + "/quorbel/sessions/kept").c_str(), 0755);
  auto got = prepareWorkingDirectory(command(tmp() + "/quorbel/sessions/kept", true), roots());
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(testsupport::ModeOf(tmp() + "/quorbel"), 0700u);
  EXPECT_EQ(testsupport::ModeOf(tmp() + "/quorbel/sessions/kept"), 0755u);
}

// pathWithin(root, path) compares normalized paths by whole components. /ab is not under /a, /a/..
// normalizes to / and lies outside, a trailing slash on the root is ignored, and a relative path
// is never within.
TEST(PathWithinTest, LexicalComparison) {
  EXPECT_TRUE(pathWithin("/a", "/a"));
  EXPECT_TRUE(pathWithin("/a/", "/a/b/../c"));
  EXPECT_FALSE(pathWithin("/a", "/ab"));
  EXPECT_FALSE(pathWithin("/a", "/a/.."));
  EXPECT_FALSE(pathWithin("/a", "relative"));
  EXPECT_TRUE(pathWithin("/", "/x"));
}

TEST(PrivateFoldersTest, RefusesAFileInThePath) {
  testsupport::TempDir dir;
  testsupport::WriteFileText(dir.path() / "f", "x");
  // Walks the components below the base in order and fails on the first one that is not a real
  // directory, and the error names the file f.
  auto got = ensurePrivateFolders(dir.path().string(), {"f", "g"});
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(),
            (dir.path() / "f").string() + " is a symbolic link or not a directory");
}

}  // namespace
}  // namespace workerapp
