/*
 * Tests store::writeAtomicPrivate, which writes a temporary file beside the destination and puts
 * it in place as a private 0600 file. It also tests its helpers writeAndSync and syncDirectory.
 * Disk flushes go through the store::Ops() table. Tests swap single entries (SyncFile,
 * SyncDirectory, SyncDescriptor) to record temporary names, inject errors or change the folder
 * mid-write. Calling store::DefaultOperations() keeps the real behaviour.
 */
#include "store/write_private.h"

#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/sprintf.h"
#include "base/system/fd.h"
#include "base/system/os_error.h"
#include "fixture.h"
#include "support/files.h"

namespace {

namespace fs = std::filesystem;
using storetest::HasCodes;
using testsupport::DirEntries;
using testsupport::ReadFileText;
using Names = std::vector<std::string>;

class WriteAtomicPrivateTest : public storetest::StoreTest {};

TEST_F(WriteAtomicPrivateTest, WritesAPrivateFileWhateverTheCreationMask) {
  // umask 0377 would leave a plain new file at most 0400 (0600 less 0377). The expected 0600 shows
  // the mode is set explicitly.
  testsupport::ScopedUmask mask(0377);
  ASSERT_FALSE(store::writeAtomicPrivate(At("m.json"), "one"));
  EXPECT_EQ(ReadFileText(At("m.json")), "one");
  EXPECT_EQ(testsupport::ModeOf(At("m.json")), 0600u);
  ASSERT_FALSE(store::writeAtomicPrivate(At("m.json"), "two"));
  EXPECT_EQ(ReadFileText(At("m.json")), "two");
  // Only m.json is listed, so neither write leaves a temporary behind.
  EXPECT_EQ(DirEntries(dir_.path()), Names{"m.json"});
}

TEST_F(WriteAtomicPrivateTest, AnOpenExistingFileIsReplacedByAPrivateOne) {
  testsupport::WriteFileText(At("m.json"), "old");
  fs::permissions(At("m.json"), fs::perms(0644));
  // The result is 0600 even though the file it replaces was 0644.
  ASSERT_FALSE(store::writeAtomicPrivate(At("m.json"), "new"));
  EXPECT_EQ(testsupport::ModeOf(At("m.json")), 0600u);
}

TEST_F(WriteAtomicPrivateTest, RefusedDestinationsWriteNothing) {
  testsupport::WriteFileText(At("target"), "target");
  fs::create_symlink(At("target"), At("link"));
  fs::create_directory(At("dir"));
  testsupport::WriteFileText(At("two"), "two");
  ASSERT_EQ(::link(At("two").c_str(), At("two-b").c_str()), 0);
  fs::create_directory(At("real"));
  fs::create_directory_symlink(At("real"), At("linked-dir"));
  struct Case {
    const char* name;
    std::string path;
    const char* category;
    const char* branch;
  } cases[] = {
      {"SymbolicLink", At("link"), "symlink", "posix_destination_symlink"},
      {"Folder", At("dir"), "regular_file", "posix_destination_file"},
      {"TwoLinks", At("two"), "multiple_links", "posix_destination_links"},
      {"BelowALinkedFolder", At("linked-dir/m.json"), "symlink", "posix_parent_symlink"},
  };
  // Taken once. Every refused case must leave the listing unchanged, so no temporary may be made
  // before the destination and its parents are checked.
  const Names before = DirEntries(dir_.path());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    base::Error err = store::writeAtomicPrivate(c.path, "new");
    EXPECT_TRUE(HasCodes(err, c.category, c.branch)) << err.message();
    EXPECT_EQ(DirEntries(dir_.path()), before);
  }
  EXPECT_EQ(ReadFileText(At("target")), "target");
  EXPECT_EQ(ReadFileText(At("two")), "two");
  // Nothing was written inside dir, nor into real through linked-dir.
  EXPECT_EQ(DirEntries(At("dir")), Names{});
  EXPECT_EQ(DirEntries(At("real")), Names{});
}

TEST_F(WriteAtomicPrivateTest, AStaleTemporaryOfOurProcessIdLeadsToARandomlyNamedOne) {
  // A leftover file with the pid-based name forces the second choice of temporary name. The
  // leftover must not be overwritten.
  const std::string stale = base::Sprintf(".m.json.%d.tmp", ::getpid());
  testsupport::WriteFileText(At(stale), "stale");
  std::vector<std::string> synced;
  // Records each temporary's name while still flushing for real.
  store::Ops().SyncFile = [&synced](int fd, const std::string& name) {
    synced.push_back(name);
    return store::DefaultOperations().SyncFile(fd, name);
  };
  ASSERT_FALSE(store::writeAtomicPrivate(At("m.json"), "new"));
  EXPECT_EQ(ReadFileText(At("m.json")), "new");
  EXPECT_EQ(ReadFileText(At(stale)), "stale");
  EXPECT_EQ(DirEntries(dir_.path()), (Names{stale, "m.json"}));
  ASSERT_EQ(synced.size(), 1u);
  // The fallback temporary name starts with .m.json.tmp- in the destination's folder.
  EXPECT_EQ(synced[0].rfind(At(".m.json.tmp-"), 0), 0u) << synced[0];
}

TEST_F(WriteAtomicPrivateTest, TheFirstTemporaryNameCarriesTheProcessId) {
  std::vector<std::string> synced;
  store::Ops().SyncFile = [&synced](int fd, const std::string& name) {
    synced.push_back(name);
    return store::DefaultOperations().SyncFile(fd, name);
  };
  ASSERT_FALSE(store::writeAtomicPrivate(At("m.json"), "new"));
  // With no collision the first name is .m.json.<pid>.tmp, e.g. .m.json.4242.tmp for process 4242.
  EXPECT_EQ(synced, Names{At(base::Sprintf(".m.json.%d.tmp", ::getpid()))});
}

TEST_F(WriteAtomicPrivateTest, AFailureAfterCreationRemovesTheTemporaryAndKeepsTheOldFile) {
  testsupport::WriteFileText(At("m.json"), "old");
  const base::Error syncErr = base::PathError("sync", "tmp", EIO);
  // The injected error comes back as the same value. The old content stays and the temporary is
  // removed, so only m.json is listed.
  store::Ops().SyncFile = [&syncErr](int, const std::string&) { return syncErr; };
  EXPECT_EQ(store::writeAtomicPrivate(At("m.json"), "new"), syncErr);
  EXPECT_EQ(ReadFileText(At("m.json")), "old");
  EXPECT_EQ(DirEntries(dir_.path()), Names{"m.json"});
}

TEST_F(WriteAtomicPrivateTest, ADestinationTurnedIntoALinkMeanwhileIsRefusedAtTheRename) {
  testsupport::WriteFileText(At("target"), "target");
  // Runs after the up-front checks and before the replacement, so the link appears too late for
  // them. It must still be refused, with target untouched.
  store::Ops().SyncFile = [this](int fd, const std::string& name) {
    fs::create_symlink(At("target"), At("m.json"));
    return store::DefaultOperations().SyncFile(fd, name);
  };
  base::Error err = store::writeAtomicPrivate(At("m.json"), "new");
  EXPECT_TRUE(HasCodes(err, "symlink", "posix_destination_symlink")) << err.message();
  EXPECT_EQ(ReadFileText(At("target")), "target");
  // The link stays in place and no temporary is left.
  EXPECT_EQ(DirEntries(dir_.path()), (Names{"m.json", "target"}));
}

TEST_F(WriteAtomicPrivateTest, TheFolderFlushResultIsReturnedAfterTheContentIsInPlace) {
  std::vector<std::string> flushed;
  const base::Error flushErr = base::PathError("fsync", "", EIO);
  // The folder flush comes last. Its error is returned, yet the new content is already readable,
  // and the folder flushed is the destination's own.
  store::Ops().SyncDirectory = [&](const std::string& dir) {
    flushed.push_back(dir);
    return flushErr;
  };
  EXPECT_EQ(store::writeAtomicPrivate(At("m.json"), "new"), flushErr);
  EXPECT_EQ(ReadFileText(At("m.json")), "new");
  EXPECT_EQ(flushed, Names{dir_.path().string()});
}

TEST_F(WriteAtomicPrivateTest, AFileInTheWorkingFolderIsWrittenThere) {
  const fs::path previous = fs::current_path();
  fs::current_path(dir_.path());
  // A bare file name is written into the current working folder; the folder is put back before any
  // assertion can stop the test.
  base::Error err = store::writeAtomicPrivate("m.json", "new");
  fs::current_path(previous);
  ASSERT_FALSE(err) << err.message();
  EXPECT_EQ(ReadFileText(At("m.json")), "new");
}

class WriteAndSyncTest : public storetest::StoreTest {};

TEST_F(WriteAndSyncTest, WritesEverythingBeforeFlushingAndReportsAWriteFailure) {
  auto fd = base::Open(At("f"), O_RDWR | O_CREAT | O_EXCL, 0600);
  ASSERT_TRUE(fd);
  // 1 MiB of data; the flush hook measures the file, so every byte must be written before the
  // flush starts.
  const std::string data(1 << 20, 'x');
  std::size_t sizeAtFlush = 0;
  store::Ops().SyncFile = [&](int, const std::string&) -> base::Error {
    sizeAtFlush = ReadFileText(At("f"))->size();
    return nullptr;
  };
  EXPECT_FALSE(store::writeAndSync(fd->Get(), At("f"), data));
  EXPECT_EQ(sizeAtFlush, data.size());

  auto readOnly = base::Open(At("f"), O_RDONLY);
  ASSERT_TRUE(readOnly);
  // Writing through a read-only descriptor fails with EBADF. The message starts with write and the
  // path.
  base::Error err = store::writeAndSync(readOnly->Get(), At("f"), "x");
  EXPECT_TRUE(base::IsErrno(err, EBADF)) << err.message();
  EXPECT_EQ(err.message().rfind("write " + At("f"), 0), 0u) << err.message();
}

struct SyncDirectoryCase {
  const char* name;
  int flushErrno;  // 0: the flush succeeds.
  bool wantFailure;
};

// EINVAL, ENOTSUP and EPERM from the flush are swallowed; EIO and ENOSPC are returned.
constexpr SyncDirectoryCase kSyncDirectoryCases[] = {
    {"Succeeds", 0, false},
    {"EINVALIsTolerated", EINVAL, false},
    {"ENOTSUPIsTolerated", ENOTSUP, false},
    {"EPERMIsTolerated", EPERM, false},
    {"EIOFails", EIO, true},
    {"ENOSPCFails", ENOSPC, true},
};

class SyncDirectoryTest : public storetest::StoreTest,
                          public testing::WithParamInterface<SyncDirectoryCase> {};

TEST_P(SyncDirectoryTest, ToleratesOnlyTheListedFlushFailures) {
  const SyncDirectoryCase& c = GetParam();
  // Only the descriptor flush is faked, so opening the real folder still happens.
  store::Ops().SyncDescriptor = [&c](int) -> base::Error {
    return c.flushErrno == 0 ? nullptr : base::ErrnoError("fsync", c.flushErrno);
  };
  base::Error err = store::syncDirectory(dir_.path().string());
  EXPECT_EQ(static_cast<bool>(err), c.wantFailure) << err.message();
}

INSTANTIATE_TEST_SUITE_P(Table, SyncDirectoryTest, testing::ValuesIn(kSyncDirectoryCases),
                         [](const auto& row) { return std::string(row.param.name); });

class SyncDirectoryRealTest : public storetest::StoreTest {};

TEST_F(SyncDirectoryRealTest, RefusesAMissingOrLinkedFolder) {
  fs::create_directory_symlink(dir_.path(), At("link"));
  EXPECT_TRUE(base::IsErrno(store::syncDirectory(At("missing")), ENOENT));
  // Syncing through a link to the scratch folder fails, while the folder itself succeeds on the
  // next line. So the link is refused rather than followed.
  EXPECT_TRUE(store::syncDirectory(At("link")));
  EXPECT_FALSE(store::syncDirectory(dir_.path().string())) << "the real flush works";
}

}  // namespace
