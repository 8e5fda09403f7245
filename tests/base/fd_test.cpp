/*
 * Tests the descriptor helpers: UniqueFd's ownership through destruction, Reset, Release and move;
 * the open, pipe and duplicate functions setting close-on-exec; OpenNoFollow refusing symbolic
 * links; failures wrapped as OSError with the operation and path; SetNonBlocking; and WriteAll and
 * ReadAll with their limits and errno. Two fcntl helpers inspect raw descriptor numbers directly,
 * independent of UniqueFd.
 */
#include "base/system/fd.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "base/system/os_error.h"
#include "support/temp_dir.h"

namespace {

bool isCloseOnExec(int fd) { return (::fcntl(fd, F_GETFD) & FD_CLOEXEC) != 0; }
// F_GETFD fails with -1 on a number that is not an open descriptor.
bool isOpen(int fd) { return ::fcntl(fd, F_GETFD) >= 0; }

TEST(UniqueFdTest, ClosesOnDestructionAndReset) {
  int raw;
  {
    base::Pipe pipe = base::MakePipe().value();
    raw = pipe.Read.Get();
    ASSERT_TRUE(isOpen(raw));
    pipe.Write.Reset();
    EXPECT_FALSE(pipe.Write.Valid());
  }
  // Both ends close when the Pipe leaves scope; the read end closes here, the write end earlier
  // through Reset.
  EXPECT_FALSE(isOpen(raw));
}

TEST(UniqueFdTest, ReleaseGivesUpOwnership) {
  base::Pipe pipe = base::MakePipe().value();
  // Release hands back the number and empties the object, so the Reset that follows leaves raw
  // open and the test must close it itself.
  int raw = pipe.Read.Release();
  EXPECT_FALSE(pipe.Read);
  pipe.Read.Reset();
  EXPECT_TRUE(isOpen(raw));
  ::close(raw);
}

TEST(UniqueFdTest, MoveTransfersOwnership) {
  base::Pipe pipe = base::MakePipe().value();
  int raw = pipe.Read.Get();
  base::UniqueFd moved = std::move(pipe.Read);
  EXPECT_EQ(moved.Get(), raw);
  EXPECT_FALSE(pipe.Read.Valid());  // NOLINT(bugprone-use-after-move): moved-from is empty
  // Move-assigning into a UniqueFd first closes the descriptor it held, here the old read end.
  moved = std::move(pipe.Write);
  EXPECT_FALSE(isOpen(raw));
  // Close returns an Error that is empty on success; on an already empty UniqueFd it does nothing
  // and still succeeds.
  EXPECT_FALSE(moved.Close());
  EXPECT_FALSE(moved.Valid());
  EXPECT_FALSE(moved.Close());  // Closing twice does nothing.
}

TEST(FdOpenTest, EveryDescriptorIsCloseOnExec) {
  testsupport::TempDir dir;
  std::string path = (dir.path() / "state.json").string();
  base::UniqueFd file = base::Open(path, O_RDWR | O_CREAT, 0600).value();
  base::UniqueFd noFollow = base::OpenNoFollow(path, O_RDONLY).value();
  base::Pipe pipe = base::MakePipe(O_NONBLOCK).value();
  // The copy gets a descriptor number of at least 10.
  base::UniqueFd copy = base::Duplicate(file.Get(), 10).value();
  EXPECT_GE(copy.Get(), 10);
  for (int fd : {file.Get(), noFollow.Get(), pipe.Read.Get(), pipe.Write.Get(), copy.Get()}) {
    SCOPED_TRACE(fd);
    EXPECT_TRUE(isCloseOnExec(fd));
  }
  // The flag passed to MakePipe reaches the read end.
  EXPECT_NE(::fcntl(pipe.Read.Get(), F_GETFL) & O_NONBLOCK, 0);
}

TEST(FdOpenTest, NoFollowRefusesASymbolicLink) {
  testsupport::TempDir dir;
  std::filesystem::path target = dir.path() / "target";
  std::filesystem::path link = dir.path() / "link";
  ASSERT_TRUE(base::Open(target.string(), O_WRONLY | O_CREAT, 0600));
  std::filesystem::create_symlink(target, link);
  EXPECT_TRUE(base::Open(link.string(), O_RDONLY));
  auto refused = base::OpenNoFollow(link.string(), O_RDONLY);
  ASSERT_FALSE(refused);
  // OpenNoFollow fails on the link itself with ELOOP, while plain Open follows the same link. The
  // message takes the form "open <path>: <errno text>".
  EXPECT_TRUE(base::IsErrno(refused.error(), ELOOP));
  EXPECT_EQ(refused.error().message(),
            "open " + link.string() + ": too many levels of symbolic links");
}

TEST(FdOpenTest, MissingFileIsAPathError) {
  auto missing = base::Open("/nonexistent/x", O_RDONLY);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "open /nonexistent/x: no such file or directory");
  // As digs the structured OSError out of the returned Error, giving access to its Op and Errno.
  const auto* detail = base::As<base::OSError>(missing.error());
  ASSERT_NE(detail, nullptr);
  EXPECT_EQ(detail->Op, "open");
  EXPECT_EQ(detail->Errno, ENOENT);
}

TEST(FdOpenTest, SetNonBlockingTogglesTheFlag) {
  base::Pipe pipe = base::MakePipe().value();
  // Success is an empty Error; the flag defaults to on, and passing false clears it.
  ASSERT_FALSE(base::SetNonBlocking(pipe.Read.Get()));
  EXPECT_NE(::fcntl(pipe.Read.Get(), F_GETFL) & O_NONBLOCK, 0);
  ASSERT_FALSE(base::SetNonBlocking(pipe.Read.Get(), false));
  EXPECT_EQ(::fcntl(pipe.Read.Get(), F_GETFL) & O_NONBLOCK, 0);
  EXPECT_TRUE(base::IsErrno(base::SetNonBlocking(-1), EBADF));
}

// 1 MiB exceeds a pipe's buffer, so WriteAll must keep writing as the reader thread drains it.
TEST(WriteAllTest, WritesMoreThanAPipeHolds) {
  base::Pipe pipe = base::MakePipe().value();
  std::string bytes(1 << 20, '\0');
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>('a' + i % 26);
  std::string got;
  std::thread reader([&got, fd = pipe.Read.Get()] {
    char buffer[4096];
    for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) > 0;)
      got.append(buffer, static_cast<std::size_t>(n));
  });
  base::Error err = base::WriteAll(pipe.Write.Get(), bytes);
  // Closing the write end lets the reader's read return 0 and end; the join must wait until then.
  pipe.Write.Reset();
  reader.join();
  EXPECT_EQ(err.message(), "");
  EXPECT_EQ(got, bytes);
}

TEST(WriteAllTest, NothingToWriteSucceedsWithoutWriting) {
  // With nothing to write, the descriptor is never touched, so even -1 succeeds.
  EXPECT_EQ(base::WriteAll(-1, "").message(), "");
}

TEST(WriteAllTest, FailuresKeepTheErrno) {
  base::Pipe pipe = base::MakePipe(O_NONBLOCK).value();
  std::string full(1 << 20, 'x');
  struct Case {
    const char* name;
    int fd;
    int wantErrno;
  };
  // Each failure keeps its errno, and the message is "write: " followed by that errno's text.
  const Case cases[] = {
      {"ClosedDescriptor", -1, EBADF},
      {"ReadEndOfAPipe", pipe.Read.Get(), EBADF},
      // More than a pipe holds, with no reader: non-blocking writers need their own loop.
      {"FullNonBlockingPipe", pipe.Write.Get(), EAGAIN},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    base::Error err = base::WriteAll(c.fd, full);
    EXPECT_TRUE(base::IsErrno(err, c.wantErrno)) << err.message();
    EXPECT_EQ(err.message(), "write: " + base::ErrnoText(c.wantErrno));
  }
}

// One ReadAll row: the file size, the byte limit, and whether the read must fail with
// ErrReadLimit.
struct ReadAllCase {
  const char* name;
  std::size_t size;
  std::size_t limit;
  bool wantTooLarge;
};

class ReadAllTest : public testing::TestWithParam<ReadAllCase> {};

TEST_P(ReadAllTest, ReadsToTheEndWithinTheLimit) {
  const ReadAllCase& c = GetParam();
  testsupport::TempDir dir;
  std::string path = (dir.path() / "data").string();
  std::string content(c.size, '\0');
  for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>('a' + i % 26);
  {
    base::UniqueFd out = base::Open(path, O_WRONLY | O_CREAT, 0600).value();
    // The inner block closes the writer before the file is opened again for reading.
    ASSERT_FALSE(base::WriteAll(out.Get(), content));
  }
  base::UniqueFd in = base::Open(path, O_RDONLY).value();
  base::Result<std::string> read = base::ReadAll(in.Get(), c.limit, path);
  if (c.wantTooLarge) {
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error(), base::ErrReadLimit);
    return;
  }
  ASSERT_TRUE(read) << read.error().message();
  EXPECT_EQ(*read, content);
}

// A file of exactly the limit passes, while one byte over fails, as does a zero limit with one
// byte. The 300 KiB rows span many reads; the second fails once growth passes the 200 KiB limit.
const ReadAllCase kReadAllCases[] = {
    {"Empty", 0, 10, false},
    {"ExactlyTheLimit", 10, 10, false},
    {"OneByteOver", 11, 10, true},
    {"ZeroLimit", 1, 0, true},
    {"ManyBuffersLong", 300 * 1024, 1 << 20, false},
    {"OverAfterGrowing", 300 * 1024, 200 * 1024, true},
};
// Each instance is named by its row's name.
INSTANTIATE_TEST_SUITE_P(Table, ReadAllTest, testing::ValuesIn(kReadAllCases),
                         [](const auto& row) { return std::string(row.param.name); });

TEST(ReadAllFailureTest, NamesThePath) {
  // The third argument names the path in the error message, here with EBADF.
  base::Result<std::string> read = base::ReadAll(-1, 10, "/state/x");
  ASSERT_FALSE(read);
  EXPECT_TRUE(base::IsErrno(read.error(), EBADF));
  EXPECT_EQ(read.error().message(), "read /state/x: bad file descriptor");
}

}  // namespace
