// The atomic link-refusing writer and the guarded reader, on real files: what a write
// leaves behind, what a failed one leaves behind, and what a read refuses.
#include "mcpserve/files/safe_write.h"

#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "support/files.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;

// Fixture that gives each test its own fresh temporary directory, since gtest builds a new fixture
// per test; this is why every DirEntries check below sees only what that test made.
class SafeWriteTest : public testing::Test {
 protected:
  // root() gives the fs::path the checks use, and at() gives the absolute path string the
  // functions under test take.
  const fs::path& root() const { return temp_.path(); }
  std::string at(const std::string& relative) const { return (root() / relative).string(); }

 private:
  testsupport::TempDir temp_;
};

// Caps the size of files this process may write, with SIGXFSZ ignored so that a write
// past the cap fails with EFBIG instead of ending the process; both restored after.
class ScopedFileSizeCap {
 public:
  // The old limit is read first so the destructor can put it back. Only the soft limit is lowered
  // and the hard limit is kept, because a process without privilege cannot raise a lowered hard
  // limit again.
  explicit ScopedFileSizeCap(rlim_t bytes) {
    ::getrlimit(RLIMIT_FSIZE, &previous_);
    // The handler is swapped before the cap goes on, so no write can cross the cap while SIGXFSZ
    // would still end the process.
    previousHandler_ = ::signal(SIGXFSZ, SIG_IGN);
    rlimit cap{bytes, previous_.rlim_max};
    ::setrlimit(RLIMIT_FSIZE, &cap);
  }
  // Copying is deleted because a copy would restore the limit and handler a second time, from its
  // own saved values.
  ScopedFileSizeCap(const ScopedFileSizeCap&) = delete;
  ScopedFileSizeCap& operator=(const ScopedFileSizeCap&) = delete;
  ~ScopedFileSizeCap() {
    ::setrlimit(RLIMIT_FSIZE, &previous_);
    ::signal(SIGXFSZ, previousHandler_);
  }

 private:
  rlimit previous_{};
  sighandler_t previousHandler_;
};

// Under umask 022, directories made with an open mode would come out 0755, so 0700 shows the
// parents get an explicit private mode. The final listing shows no temporary file is left next to
// the result.
TEST_F(SafeWriteTest, WritesTheFileWithItsModeAndMissingParentsPrivate) {
  testsupport::ScopedUmask umask(022);
  // safeWriteFile returns an error value that tests false on success, hence ASSERT_FALSE.
  ASSERT_FALSE(mcpserve::safeWriteFile(at("a/b/config.json"), "{}\n", 0640));
  EXPECT_EQ(testsupport::ReadFileText(root() / "a/b/config.json"), "{}\n");
  EXPECT_EQ(testsupport::ModeOf(root() / "a/b/config.json"), 0640u);
  EXPECT_EQ(testsupport::ModeOf(root() / "a"), 0700u);
  EXPECT_EQ(testsupport::ModeOf(root() / "a/b"), 0700u);
  EXPECT_EQ(testsupport::DirEntries(root() / "a/b"), std::vector<std::string>{"config.json"});
}

// The old text is longer than the new, so an in-place overwrite without truncation would read "new
// text that is longer"; the exact "new" shows the file is replaced whole, and 0700 shows the new
// mode is applied.
TEST_F(SafeWriteTest, ReplacesAnExistingFileAndItsMode) {
  testsupport::WriteFileText(root() / "file", "old text that is longer");
  ASSERT_FALSE(mcpserve::safeWriteFile(at("file"), "new", 0700));
  EXPECT_EQ(testsupport::ReadFileText(root() / "file"), "new");
  EXPECT_EQ(testsupport::ModeOf(root() / "file"), 0700u);
}

// The write is refused at the link itself: the file it names keeps "real", the link stays a link,
// and no temporary file is left behind.
TEST_F(SafeWriteTest, ALinkTargetIsRefusedAndWhatItNamesUntouched) {
  testsupport::WriteFileText(root() / "real", "real");
  fs::create_symlink(root() / "real", root() / "link");
  EXPECT_EQ(mcpserve::safeWriteFile(at("link"), "new", 0600).message(),
            "refusing to write through symlink: " + at("link"));
  EXPECT_EQ(testsupport::ReadFileText(root() / "real"), "real");
  EXPECT_TRUE(fs::is_symlink(root() / "link"));
  EXPECT_EQ(testsupport::DirEntries(root()), (std::vector<std::string>{"link", "real"}));
}

// Opening a FIFO for writing blocks until a reader opens it, so this test would hang unless the
// type is checked without opening.
TEST_F(SafeWriteTest, APipeTargetIsRefusedWithoutOpeningIt) {
  ASSERT_EQ(::mkfifo(at("fifo").c_str(), 0600), 0);
  EXPECT_EQ(mcpserve::safeWriteFile(at("fifo"), "x", 0600).message(),
            "write destination is not a regular file: " + at("fifo"));
  EXPECT_EQ(testsupport::DirEntries(root()), std::vector<std::string>{"fifo"});
}

TEST_F(SafeWriteTest, AFailedWriteLeavesTheTargetAndNoTemporaryFile) {
  testsupport::WriteFileText(root() / "file", "old");
  base::Error err;
  {
    // A 4096-byte cap against an 8192-byte payload makes the write cross the cap. The block ends
    // before the checks, so nothing after it is capped.
    ScopedFileSizeCap cap(4096);
    err = mcpserve::safeWriteFile(at("file"), std::string(8192, 'x'), 0600);
  }
  // The message is the failing call's name followed by the system text for EFBIG.
  EXPECT_EQ(err.message(), "write: file too large");
  EXPECT_EQ(testsupport::ReadFileText(root() / "file"), "old");
  // Only "file" remains, so the temporary file from the failed write was removed.
  EXPECT_EQ(testsupport::DirEntries(root()), std::vector<std::string>{"file"});
}

TEST_F(SafeWriteTest, APendingWriteAppearsWholeOnlyAtItsCommit) {
  testsupport::WriteFileText(root() / "file", "old");
  // Begin, Write and Commit split the one-shot write into steps; the target stays as it was until
  // Commit.
  auto pending = mcpserve::PendingSafeWrite::Begin(at("file"), 0640);
  ASSERT_TRUE(pending) << pending.error().message();
  ASSERT_FALSE(pending->Write("new "));
  ASSERT_FALSE(pending->Write("text"));
  // Two writes have landed, yet the target still reads "old", so the data goes somewhere other
  // than the target until Commit.
  EXPECT_EQ(testsupport::ReadFileText(root() / "file"), "old");
  ASSERT_FALSE(pending->Commit());
  EXPECT_EQ(testsupport::ReadFileText(root() / "file"), "new text");
  EXPECT_EQ(testsupport::ModeOf(root() / "file"), 0640u);
  EXPECT_EQ(testsupport::DirEntries(root()), std::vector<std::string>{"file"});
}

// Destroying a pending write without Commit discards it: the target is unchanged and the temporary
// file is gone.
TEST_F(SafeWriteTest, APendingWriteGivenUpLeavesTheTargetAndNoTemporaryFile) {
  testsupport::WriteFileText(root() / "file", "old");
  {
    auto pending = mcpserve::PendingSafeWrite::Begin(at("file"), 0600);
    ASSERT_TRUE(pending) << pending.error().message();
    ASSERT_FALSE(pending->Write("partial"));
  }
  EXPECT_EQ(testsupport::ReadFileText(root() / "file"), "old");
  EXPECT_EQ(testsupport::DirEntries(root()), std::vector<std::string>{"file"});
}

// The target does not exist at Begin; a link created there before Commit must still be refused at
// Commit, not only at Begin.
TEST_F(SafeWriteTest, APendingWriteRefusesALinkPutInPlaceMeanwhile) {
  testsupport::WriteFileText(root() / "real", "real");
  {
    auto pending = mcpserve::PendingSafeWrite::Begin(at("file"), 0600);
    ASSERT_TRUE(pending) << pending.error().message();
    ASSERT_FALSE(pending->Write("new"));
    fs::create_symlink(root() / "real", root() / "file");
    EXPECT_EQ(pending->Commit().message(), "refusing to write through symlink: " + at("file"));
  }
  EXPECT_EQ(testsupport::ReadFileText(root() / "real"), "real");
  // "file" here is the link made at the swap, untouched, and no temporary file remains after the
  // pending write was destroyed.
  EXPECT_EQ(testsupport::DirEntries(root()), (std::vector<std::string>{"file", "real"}));
}

// readSafeFile yields a result holding an optional: a missing file is success with no value, not
// an error, and a missing parent directory is not created.
TEST_F(SafeWriteTest, ReadGivesTheBytesOrAbsence) {
  testsupport::WriteFileText(root() / "file", "bytes");
  // The limit of 5 equals the file's size, so a file exactly at the limit is accepted.
  auto bytes = mcpserve::readSafeFile(at("file"), 5);
  ASSERT_TRUE(bytes) << bytes.error().message();
  EXPECT_EQ(*bytes, "bytes");
  auto missing = mcpserve::readSafeFile(at("gone/file"), 5);
  ASSERT_TRUE(missing) << missing.error().message();
  EXPECT_FALSE(missing->has_value());
  EXPECT_FALSE(fs::exists(root() / "gone"));
}

TEST_F(SafeWriteTest, ReadRefusesLinksPipesAndTooMuch) {
  testsupport::WriteFileText(root() / "file", "bytes");
  fs::create_symlink(root() / "file", root() / "link");
  ASSERT_EQ(::mkfifo(at("fifo").c_str(), 0600), 0);
  EXPECT_EQ(mcpserve::readSafeFile(at("link"), 5).error().message(),
            "refusing to read through symlink: " + at("link"));
  EXPECT_EQ(mcpserve::readSafeFile(at("fifo"), 5).error().message(),
            "read source is not a regular file: " + at("fifo"));
  // Four bytes allowed against five present trips the limit.
  EXPECT_EQ(mcpserve::readSafeFile(at("file"), 4).error().message(), "read limit exceeded");
}

}  // namespace
