/*
 * Tests FileLock, an exclusive lock taken on a named lock file. The cases cover refusal with
 * ErrLockHeld while another open file holds it, owner-only creation, refusal of a symbolic link,
 * the lock as seen by other processes, release when the holding process is reaped, and that
 * spawned children do not inherit it. otherProcessTries runs the flock command without blocking,
 * so its exit code shows whether the lock is free.
 */
#include "base/system/flock.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>

#include <gtest/gtest.h>

#include "base/processes/exec.h"
#include "base/processes/spawn.h"
#include "base/system/os_error.h"
#include "support/temp_dir.h"

namespace {

class FileLockTest : public testing::Test {
 protected:
  std::string path() const { return (dir_.path() / "journal.json.lock").string(); }
  // Whether another process can take the lock right now (flock(1) exits 1 when not).
  int otherProcessTries() {
    base::exec::Command command;
    // A conflict makes flock exit with 7, apart from other failures; otherwise it runs true and
    // exits 0.
    command.Argv = {"flock", "--nonblock", "--conflict-exit-code", "7", path(), "true"};
    auto output = base::exec::Run(base::Context::Background(), command);
    EXPECT_TRUE(output) << output.error().message();
    return output ? output->ExitCode : -1;
  }

  testsupport::TempDir dir_;
};

TEST_F(FileLockTest, SecondOpenFileIsRefusedUntilTheFirstCloses) {
  auto first = base::FileLock::TryAcquirePath(path());
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_TRUE(first->Held());
  // Each TryAcquirePath opens the file anew, and the lock of a second open file is refused even
  // within one process.
  auto second = base::FileLock::TryAcquirePath(path());
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error(), base::ErrLockHeld);
  EXPECT_FALSE(first->Close());
  EXPECT_FALSE(first->Held());
  // Closing an already closed lock is a successful no-op.
  EXPECT_FALSE(first->Close());
  auto third = base::FileLock::TryAcquirePath(path());
  EXPECT_TRUE(third);
}

TEST_F(FileLockTest, CreatesTheFileOwnerPrivateAndRefusesALink) {
  ASSERT_TRUE(base::FileLock::TryAcquirePath(path()));
  struct stat info;
  ASSERT_EQ(::stat(path().c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  std::string link = (dir_.path() / "link").string();
  ASSERT_EQ(::symlink(path().c_str(), link.c_str()), 0);
  auto refused = base::FileLock::TryAcquirePath(link);
  ASSERT_FALSE(refused);
  // The link is refused for a reason other than the lock being held.
  EXPECT_NE(refused.error(), base::ErrLockHeld);
}

TEST_F(FileLockTest, SameDescriptionMayLockAgain) {
  base::UniqueFd fd = base::Open(path(), O_RDWR | O_CREAT, 0600).value();
  // Locking the same open file twice succeeds, since it already holds the lock.
  EXPECT_FALSE(base::TryLockExclusive(fd.Get()));
  EXPECT_FALSE(base::TryLockExclusive(fd.Get()));
  EXPECT_FALSE(base::UnlockFile(fd.Get()));
  EXPECT_TRUE(base::IsErrno(base::TryLockExclusive(-1), EBADF));
}

TEST_F(FileLockTest, AnotherProcessIsRefusedWhileHeld) {
  {
    auto lock = base::FileLock::TryAcquirePath(path());
    ASSERT_TRUE(lock);
    // Held inside the block, the lock makes flock exit 7. Leaving the block releases it, and flock
    // then exits 0.
    EXPECT_EQ(otherProcessTries(), 7);
  }
  EXPECT_EQ(otherProcessTries(), 0);
}

TEST_F(FileLockTest, HeldByAChildProcessUntilItEnds) {
  base::Pipe ready = base::MakePipe().value();
  base::SpawnRequest request;
  // --close: only flock itself holds the lock, so reaping it is releasing it.
  request.Argv = {
      "flock", "--exclusive", "--close", path(), "sh", "-c", "echo locked; exec sleep 30"};
  request.Stdout = ready.Write.Get();
  auto pid = base::Spawn(request);
  // Closing the parent's copy of the write end leaves the child as the only writer.
  ready.Write.Reset();
  ASSERT_TRUE(pid) << pid.error().message();
  char buffer[16];
  // The "locked" line arrives only once flock holds the lock.
  ASSERT_GT(::read(ready.Read.Get(), buffer, sizeof buffer), 0);
  auto refused = base::FileLock::TryAcquirePath(path());
  EXPECT_TRUE(!refused && refused.error() == base::ErrLockHeld);
  ::kill(-*pid, SIGKILL);
  int status;
  // The negative pid above signalled the whole process group whose id is the child's pid. Reaping
  // flock releases its lock.
  ASSERT_EQ(::waitpid(*pid, &status, 0), *pid);
  EXPECT_TRUE(base::FileLock::TryAcquirePath(path()));
}

TEST_F(FileLockTest, ChildrenDoNotInheritTheLock) {
  auto lock = base::FileLock::TryAcquirePath(path());
  ASSERT_TRUE(lock);
  base::SpawnRequest request;
  request.Argv = {"sleep", "30"};
  auto pid = base::Spawn(request);
  ASSERT_TRUE(pid);
  // The lock is closed here while the sleeping child still lives.
  EXPECT_FALSE(lock->Close());
  // Had the child inherited the descriptor, it would still hold the lock.
  EXPECT_TRUE(base::FileLock::TryAcquirePath(path()));
  ::kill(*pid, SIGKILL);
  int status;
  ::waitpid(*pid, &status, 0);
}

}  // namespace
