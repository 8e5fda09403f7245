// The link-refusing walks and the checks of write, mutation and read targets, against a
// real folder tree with links, files, a pipe and missing folders.
#include "mcpserve/files/safe_paths.h"

#include <sys/stat.h>

#include <fcntl.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/sprintf.h"
#include "base/system/fd.h"
#include "mcpserve/files/change_witness.h"
#include "mcpserve/files/safe_write.h"
#include "support/files.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;

// A tree with every kind of obstacle:
//   dir/            a folder          file         a regular file
//   link-dir ->dir  a link to it      link-file -> file
//   fifo            a named pipe      dir/inner    a regular file
class SafePathsTest : public testing::Test {
 protected:
  void SetUp() override {
    fs::create_directory(root() / "dir");
    testsupport::WriteFileText(root() / "dir" / "inner", "inner");
    testsupport::WriteFileText(root() / "file", "file");
    fs::create_directory_symlink(root() / "dir", root() / "link-dir");
    fs::create_symlink(root() / "file", root() / "link-file");
    ASSERT_EQ(::mkfifo((root() / "fifo").c_str(), 0600), 0);
  }
  const fs::path& root() const { return temp_.path(); }
  std::string at(const std::string& relative) const { return (root() / relative).string(); }

 private:
  testsupport::TempDir temp_;
};

// What a refusal says stands in the way (EntryOfAnotherKind), if anything.
enum class InTheWay { Nothing, OfAFolder, OfAFile };

struct CheckCase {
  const char* name;
  const char* check;     // "write", "mutation" or "read".
  const char* relative;  // Below the test's folder; "" for an empty path.
  const char* want;      // The failure's text with "<root>" for the test's folder; "" passes.
  InTheWay inTheWay = InTheWay::Nothing;
  const char* wayPath = "";  // Below the test's folder: the entry in the way.
};

base::Error failureOf(const base::Result<std::string>& checked) {
  return checked ? nullptr : checked.error();
}

base::Error runCheck(std::string_view check, const std::string& path) {
  if (check == "write") return failureOf(mcpserve::validateSafeWriteTarget(path));
  if (check == "mutation") return mcpserve::validateSafeMutationTarget(path);
  return failureOf(mcpserve::validateSafeReadTarget(path));
}

constexpr CheckCase kCheckCases[] = {
    {"WriteEmpty", "write", "", "write path is empty"},
    {"WriteMissing", "write", "dir/new", ""},
    {"WriteRegular", "write", "file", ""},
    {"WriteLinkAncestor", "write", "link-dir/inner",
     "refusing to traverse symlink in path: <root>/link-dir"},
    {"WriteFileAncestor", "write", "file/x", "path component is not a directory: <root>/file",
     InTheWay::OfAFolder, "file"},
    {"WriteLinkTarget", "write", "link-file",
     "refusing to write through symlink: <root>/link-file"},
    {"WriteFolderTarget", "write", "dir", "write destination is not a regular file: <root>/dir",
     InTheWay::OfAFile, "dir"},
    {"WritePipeTarget", "write", "fifo", "write destination is not a regular file: <root>/fifo",
     InTheWay::OfAFile, "fifo"},
    {"WriteCleanedFirst", "write", "dir/../link-file",
     "refusing to write through symlink: <root>/link-file"},
    {"MutationEmpty", "mutation", "", "mutation path is empty"},
    {"MutationFolder", "mutation", "dir", ""},
    {"MutationPipe", "mutation", "fifo", ""},
    {"MutationMissing", "mutation", "dir/gone", ""},
    {"MutationLink", "mutation", "link-dir", "refusing to mutate symlink: <root>/link-dir"},
    {"MutationLinkAncestor", "mutation", "link-dir/inner",
     "refusing to traverse symlink in path: <root>/link-dir"},
    {"ReadEmpty", "read", "", "read path is empty"},
    {"ReadRegular", "read", "dir/inner", ""},
    {"ReadMissing", "read", "dir/gone", ""},
    {"ReadBelowMissingFolder", "read", "gone/deeper/x", ""},
    {"ReadLink", "read", "link-file", "refusing to read through symlink: <root>/link-file"},
    {"ReadLinkAncestor", "read", "link-dir/inner",
     "refusing to traverse symlink in path: <root>/link-dir"},
    {"ReadFileAncestor", "read", "file/x", "path component is not a directory: <root>/file",
     InTheWay::OfAFolder, "file"},
    {"ReadPipe", "read", "fifo", "read source is not a regular file: <root>/fifo",
     InTheWay::OfAFile, "fifo"},
    {"ReadFolder", "read", "dir", "read source is not a regular file: <root>/dir",
     InTheWay::OfAFile, "dir"},
};

class SafePathCheckTest : public SafePathsTest, public testing::WithParamInterface<CheckCase> {};

TEST_P(SafePathCheckTest, RefusesWhatCouldRedirectIt) {
  const CheckCase& c = GetParam();
  std::string path = *c.relative == '\0' ? "" : at(c.relative);
  base::Error err = runCheck(c.check, path);
  std::string want = c.want;
  if (auto marker = want.find("<root>"); marker != std::string::npos)
    want.replace(marker, 6, root().string());
  EXPECT_EQ(err.message(), want);
  // A caller that may clear what stands in the way learns where it stands and what is
  // needed there; a link is never such an entry.
  const auto* inTheWay = base::As<mcpserve::EntryOfAnotherKind>(err);
  ASSERT_EQ(inTheWay != nullptr, c.inTheWay != InTheWay::Nothing);
  if (inTheWay == nullptr) return;
  EXPECT_EQ(inTheWay->Path, at(c.wayPath));
  EXPECT_EQ(inTheWay->WantsFolder, c.inTheWay == InTheWay::OfAFolder);
}

INSTANTIATE_TEST_SUITE_P(Table, SafePathCheckTest, testing::ValuesIn(kCheckCases),
                         [](const auto& row) { return std::string(row.param.name); });

TEST_F(SafePathsTest, WriteTargetMakesMissingParentsPrivateAndGivesTheAbsolutePath) {
  testsupport::ScopedUmask umask(022);
  auto path = mcpserve::validateSafeWriteTarget(at("a/b/c/file.json"));
  ASSERT_TRUE(path) << path.error().message();
  EXPECT_EQ(*path, at("a/b/c/file.json"));
  EXPECT_EQ(testsupport::ModeOf(root() / "a"), 0700u);
  EXPECT_EQ(testsupport::ModeOf(root() / "a/b/c"), 0700u);
  EXPECT_FALSE(fs::exists(root() / "a/b/c/file.json"));
}

TEST_F(SafePathsTest, MutationTargetMakesMissingParents) {
  ASSERT_FALSE(mcpserve::validateSafeMutationTarget(at("m/n/gone")));
  EXPECT_TRUE(fs::is_directory(root() / "m/n"));
}

TEST_F(SafePathsTest, ReadBelowAMissingFolderMakesNothing) {
  auto path = mcpserve::validateSafeReadTarget(at("gone/deeper/x"));
  ASSERT_TRUE(path) << path.error().message();
  EXPECT_EQ(*path, at("gone/deeper/x"));
  EXPECT_FALSE(fs::exists(root() / "gone"));
}

TEST_F(SafePathsTest, RelativePathsAreTakenFromTheCurrentDirectory) {
  fs::path previous = fs::current_path();
  fs::current_path(root());
  auto path = mcpserve::validateSafeReadTarget("dir/./x/../inner");
  auto refused = mcpserve::validateSafeReadTarget("link-file");
  fs::current_path(previous);
  ASSERT_TRUE(path) << path.error().message();
  EXPECT_EQ(*path, at("dir/inner"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "refusing to read through symlink: " + at("link-file"));
}

TEST_F(SafePathsTest, EnsureSafeDirectoryMakesTheWholePathAndHoldsNoLinks) {
  ASSERT_FALSE(mcpserve::ensureSafeDirectory(at("x/y/z")));
  EXPECT_TRUE(fs::is_directory(root() / "x/y/z"));
  EXPECT_FALSE(mcpserve::ensureSafeDirectory(at("x/y/z")));  // Existing folders pass.
  EXPECT_EQ(mcpserve::ensureSafeDirectory(at("link-dir/new")).message(),
            "refusing to traverse symlink in path: " + at("link-dir"));
  EXPECT_FALSE(fs::exists(root() / "dir/new"));
  EXPECT_EQ(mcpserve::ensureSafeDirectory(at("link-dir")).message(),
            "refusing to traverse symlink in path: " + at("link-dir"));
}

TEST_F(SafePathsTest, WalkWithoutCreateStopsAtTheFirstMissingFolder) {
  EXPECT_FALSE(mcpserve::walkSafeDirectories(at("gone/file/x"), mcpserve::CreateFolders::No));
  EXPECT_FALSE(fs::exists(root() / "gone"));
  auto folder = mcpserve::openSafeFolder(at("gone"), mcpserve::CreateFolders::No);
  ASSERT_TRUE(folder) << folder.error().message();
  EXPECT_FALSE(folder->has_value());
}

// The system calls would stop at the NUL, so "..\0" would climb out of the folder that
// every check on the text passed.
TEST_F(SafePathsTest, APathHoldingANulByteIsRefusedByEveryWalk) {
  using namespace std::string_literals;
  const std::string escaping = at("dir") + "/..\0/escaped"s;
  const std::string want = "path contains a NUL byte: " + base::Quote(escaping);
  EXPECT_EQ(mcpserve::safeWriteFile(escaping, "x", 0600).message(), want);
  EXPECT_EQ(failureOf(mcpserve::validateSafeWriteTarget(escaping)).message(), want);
  EXPECT_EQ(mcpserve::validateSafeMutationTarget(escaping).message(), want);
  EXPECT_EQ(failureOf(mcpserve::validateSafeReadTarget(escaping)).message(), want);
  EXPECT_EQ(mcpserve::ensureSafeDirectory(escaping).message(), want);
  EXPECT_EQ(mcpserve::walkSafeDirectories(escaping, mcpserve::CreateFolders::No).message(), want);
  EXPECT_FALSE(fs::exists(root() / "escaped"));

  const std::string inName = at("dir") + "/file\0.md"s;
  EXPECT_EQ(mcpserve::safeWriteFile(inName, "x", 0600).message(),
            "path contains a NUL byte: " + base::Quote(inName));
  EXPECT_EQ(testsupport::DirEntries(root() / "dir"), std::vector<std::string>{"inner"});
}

TEST_F(SafePathsTest, AHeldFolderIsTheOneWalkedEvenAfterItsPathBecomesALink) {
  auto folder = mcpserve::openSafeFolder(at("dir"), mcpserve::CreateFolders::No);
  ASSERT_TRUE(folder && folder->has_value());
  fs::rename(root() / "dir", root() / "moved");
  fs::create_directory_symlink(root() / "elsewhere", root() / "dir");
  struct stat info {};
  ASSERT_EQ(::fstatat((*folder)->fd.Get(), "inner", &info, 0), 0);
  EXPECT_EQ((*folder)->path, at("dir"));
}

// Hears of the walk's folders; when one is about to be placed, `onPlace` acts for the
// test, seeing what stands in the folder's parent then.
class folderWitness final : public mcpserve::ChangeWitness {
 public:
  base::Error WillMakeFolder(const std::string& path) override {
    heard.push_back("make " + path);
    return nullptr;
  }
  base::Error WillPlaceFolder(const std::string& path, const mcpserve::MadeFolder& made) override {
    heard.push_back("place " + path);
    told = made;
    return onPlace ? onPlace(path, made) : nullptr;
  }
  base::Error WillWriteFile(const std::string& path, std::string_view, mode_t) override {
    heard.push_back("write " + path);
    return nullptr;
  }

  std::function<base::Error(const std::string& path, const mcpserve::MadeFolder& made)> onPlace;
  std::vector<std::string> heard;
  std::optional<mcpserve::MadeFolder> told;
};

// The folder at `path` as a witness is told of one.
std::optional<mcpserve::MadeFolder> folderAt(const fs::path& path) {
  base::UniqueFd parent(::open(path.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  auto found = mcpserve::lookAtFolder(parent.Get(), path.filename().string(), path.string());
  EXPECT_TRUE(found) << found.error().message();
  return found ? *found : std::nullopt;
}

// While a witness listens, a folder is made under a temporary name beside its place, the
// witness is told which folder it is, and only then is it moved into place: whatever stands
// at the place is the folder told of, or someone else's, and no temporary folder stays.
TEST_F(SafePathsTest, AWitnessedFolderIsPlacedOnlyOnceTheWitnessKnowsIt) {
  const base::Error refused = base::New("the witness refuses");
  struct Case {
    const char* name;
    std::function<base::Error(const std::string& path)> atPlacing;
    base::Error want;
    bool theirs = false;  // Someone else's folder stands at the place afterwards.
  } cases[] = {
      {"Placed", [](const std::string&) -> base::Error { return nullptr; }, nullptr},
      {"RefusedByTheWitness", [&](const std::string&) { return refused; }, refused},
      {"MadeBySomeoneElseMeanwhile",
       [](const std::string& path) -> base::Error {
         fs::create_directory(path);
         return nullptr;
       },
       nullptr, /*theirs=*/true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::path made = root() / c.name / "made";
    fs::create_directory(root() / c.name);
    folderWitness witness;
    witness.onPlace = [&](const std::string& path, const mcpserve::MadeFolder& told) {
      EXPECT_EQ(path, made.string());
      EXPECT_FALSE(fs::exists(made)) << "not in place before the witness knows it";
      std::vector<std::string> beside = testsupport::DirEntries(made.parent_path());
      EXPECT_EQ(beside.size(), 1u);
      for (const std::string& name : beside) {
        EXPECT_TRUE(mcpserve::isFolderTemporaryName(name)) << name;
        std::optional<mcpserve::MadeFolder> found = folderAt(made.parent_path() / name);
        EXPECT_TRUE(found && mcpserve::isMadeFolder(told, *found)) << "the folder told of";
      }
      return c.atPlacing(path);
    };
    base::Error err;
    {
      mcpserve::ScopedChangeWitness listening(witness);
      err = mcpserve::ensureSafeDirectory(made.string());
    }
    EXPECT_EQ(err, c.want) << err.message();
    EXPECT_EQ(witness.heard,
              (std::vector<std::string>{"make " + made.string(), "place " + made.string()}));
    std::vector<std::string> left = testsupport::DirEntries(made.parent_path());
    if (c.want) {
      EXPECT_TRUE(left.empty()) << "neither placed nor left aside";
      continue;
    }
    EXPECT_EQ(left, std::vector<std::string>{"made"}) << "no temporary folder stays";
    std::optional<mcpserve::MadeFolder> found = folderAt(made);
    ASSERT_TRUE(found && witness.told);
    EXPECT_EQ(mcpserve::isMadeFolder(*witness.told, *found), !c.theirs);
  }
}

}  // namespace
