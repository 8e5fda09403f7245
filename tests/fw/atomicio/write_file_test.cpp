/*
 * Checks atomicio::WriteFile, which puts given content at a path under an exact mode, using the
 * AtomicioTest fixture whose At() names entries inside the temporary folder dir_. The tests
 * inspect the result on disk: content, mode bits, folder listing and how links fare. Together
 * these show that the write replaces the directory entry rather than overwriting the old file in
 * place, and that it goes through a hidden temporary file beside the destination. Two tests swap
 * entries in the process-wide atomicio::Ops() table to watch or fail single steps. A falsy
 * base::Error means success throughout.
 */
#include <errno.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/system/os_error.h"
#include "fixture.h"
#include "fw/atomicio/atomicio.h"
#include "fw/atomicio/operations.h"
#include "support/files.h"

namespace {

using atomiciotest::AtomicioTest;
using testsupport::DirEntries;
using testsupport::ReadFileText;
using Names = std::vector<std::string>;

class WriteFileTest : public AtomicioTest {};

TEST_F(WriteFileTest, CreatesTheFileWithExactlyTheGivenModeAndNoLeftovers) {
  ASSERT_FALSE(atomicio::WriteFile(At("state.json"), "new", 0600));
  EXPECT_EQ(ReadFileText(At("state.json")), "new");
  EXPECT_EQ(testsupport::ModeOf(At("state.json")), 0600u);
  // A listing holding only the destination shows the temporary file did not stay behind.
  EXPECT_EQ(DirEntries(dir_.path()), Names{"state.json"});
}

TEST_F(WriteFileTest, ReplacesTheFileWhileOtherHardLinksKeepTheOldContent) {
  testsupport::WriteFileText(At("state.json"), "old");
  // A second hard link shares the inode. If WriteFile overwrote in place, other would read "new"
  // as well, so "old" there proves a fresh file replaced the name.
  ASSERT_EQ(::link(At("state.json").c_str(), At("other").c_str()), 0);

  ASSERT_FALSE(atomicio::WriteFile(At("state.json"), "new", 0600));

  EXPECT_EQ(ReadFileText(At("state.json")), "new");
  EXPECT_EQ(ReadFileText(At("other")), "old");
}

TEST_F(WriteFileTest, ASymbolicLinkDestinationBecomesARegularFileAndItsTargetStays) {
  testsupport::WriteFileText(At("target"), "target");
  // A write that followed this link would change target's content.
  std::filesystem::create_symlink(At("target"), At("link"));

  ASSERT_FALSE(atomicio::WriteFile(At("link"), "new", 0600));

  // symlink_status does not follow links, so this checks that the name itself is now a regular
  // file.
  EXPECT_TRUE(std::filesystem::is_regular_file(std::filesystem::symlink_status(At("link"))));
  EXPECT_EQ(ReadFileText(At("link")), "new");
  EXPECT_EQ(ReadFileText(At("target")), "target");
}

TEST_F(WriteFileTest, AMissingFolderFailsAtCreationAndCreatesNothing) {
  base::Error err = atomicio::WriteFile(At("missing/state.json"), "new", 0600);
  // Besides ENOENT, the empty listing shows that nothing was left in dir_ either.
  EXPECT_TRUE(base::IsErrno(err, ENOENT)) << err.message();
  EXPECT_EQ(DirEntries(dir_.path()), Names{});
}

TEST_F(WriteFileTest, ModeIsExactWhateverTheCreationMask) {
  struct Case {
    const char* name;
    mode_t mask;
    mode_t perm;
  } cases[] = {
      {"RestrictiveMaskPrivateFile", 0377, 0600},
      {"RestrictiveMaskSharedFile", 0377, 0644},
      {"UsualMaskOwnerOnlyRead", 0022, 0400},
      {"NoMaskPrivateFile", 0, 0600},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Under mask 0377, a mode given only at open would come out as 0400 for both 0600 (0600 &
    // ~0377) and 0644. Getting 0600 and 0644 back shows the mode is set regardless of the umask.
    testsupport::ScopedUmask mask(c.mask);
    ASSERT_FALSE(atomicio::WriteFile(At(c.name), "x", c.perm));
    EXPECT_EQ(testsupport::ModeOf(At(c.name)), c.perm);
  }
}

TEST_F(WriteFileTest, TheTemporaryFileSitsBesideTheDestinationWithAHiddenName) {
  std::vector<std::string> seen;
  // The hook records each directory and name pattern passed to CreateTemp, then defers to the
  // default operation so the write still completes.
  atomicio::Ops().CreateTemp = [&seen](const std::string& dir, const std::string& pattern) {
    seen.push_back(dir + "|" + pattern);
    return atomicio::DefaultOperations().CreateTemp(dir, pattern);
  };
  ASSERT_FALSE(atomicio::WriteFile(At("a.json"), "x", 0600));
  // For a.json, the temporary lives in dir_ itself under the prefix ".a.json.tmp-". The leading
  // dot hides it from plain listings, and the rest of the name is left to CreateTemp.
  EXPECT_EQ(seen, Names{dir_.path().string() + "|.a.json.tmp-"});
}

TEST_F(WriteFileTest, ARelativePathUsesTheWorkingFolder) {
  const auto previous = std::filesystem::current_path();
  std::filesystem::current_path(dir_.path());
  base::Error err = atomicio::WriteFile("relative.json", "x", 0600);
  // The working folder is process-wide, so it is restored before any assertion can return early
  // from the test.
  std::filesystem::current_path(previous);
  ASSERT_FALSE(err) << err.message();
  EXPECT_EQ(ReadFileText(At("relative.json")), "x");
}

TEST_F(WriteFileTest, AFailedFinalFolderFlushIsReportedButTheContentIsInPlace) {
  const base::Error flushErr = base::PathError("sync", "dir", EIO);
  atomicio::Ops().SyncDirectory = [&flushErr](const std::string&) { return flushErr; };
  // The folder flush error comes back unchanged, yet the new content is already readable, so the
  // flush runs after the file is in place.
  EXPECT_EQ(atomicio::WriteFile(At("state.json"), "new", 0600), flushErr);
  EXPECT_EQ(ReadFileText(At("state.json")), "new");
}

TEST_F(WriteFileTest, ConcurrentWritersEachUseTheirOwnTemporaryAndOneWholeContentWins) {
  const std::string a(4096, 'a');
  const std::string b(8192, 'b');
  std::vector<std::thread> writers;
  // Four threads alternate two contents of different sizes, 4096 and 8192 bytes, so a torn or
  // mixed write would show up as a length or byte mismatch.
  for (const std::string* content : {&a, &b, &a, &b}) {
    writers.emplace_back([this, content] {
      for (int i = 0; i < 20; ++i) EXPECT_FALSE(atomicio::WriteFile(At("shared"), *content, 0600));
    });
  }
  for (std::thread& writer : writers) writer.join();
  auto text = ReadFileText(At("shared"));
  EXPECT_TRUE(text == a || text == b);
  // No temporary from any of the 80 writes (4 threads times 20) is left behind.
  EXPECT_EQ(DirEntries(dir_.path()), Names{"shared"});
}

}  // namespace
