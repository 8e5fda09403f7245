// One owner per journal: a second owner in this process or another is refused until
// the first releases the lock or dies.
#include "workerhttp/journal/journal_lock.h"

#include <fcntl.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <filesystem>

#include "support/temp_dir.h"
#include "workerhttp/journal/journal.h"
#include "workerhttp/journal/journal_child.h"
#include "workerhttp/journal/journal_errors.h"

namespace workerhttp {
namespace {

// The exact refusal text; the tests expect it word for word from a second owner in this process
// and from one in a child process.
constexpr char kOwned[] = "Worker journal is already owned by another process";

// Each test gets its own temporary directory, so no lock or lock file carries over from another
// test.
class JournalLockTest : public ::testing::Test {
 protected:
  testsupport::TempDir dir_;
  // Built from `dir_`, so `dir_` must stay declared above it. The lock file sits beside this path
  // as `path_ + ".lock"`.
  std::string path_ = (dir_.path() / "journal.json").string();
};

// Refusal holds even inside one process. Both `Close` and destroying the owner free the lock, but
// neither removes the lock file.
TEST_F(JournalLockTest, SecondOwnerInThisProcessIsRefusedUntilRelease) {
  auto first = Journal::Open(path_);
  ASSERT_TRUE(first.has_value());
  auto second = Journal::Open(path_);
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error().message(), kOwned);
  EXPECT_TRUE(base::Is(second.error(), ErrJournalOwned));
  // `Close` returns an error that is false on success.
  ASSERT_FALSE((*first)->Close());
  // The journal opened here is a temporary, destroyed at the end of this statement, so the lock is
  // free again for the next `Open`.
  EXPECT_TRUE(Journal::Open(path_).has_value());
  // Destroying the owner releases the lock too.
  first->reset();
  auto third = Journal::Open(path_);
  ASSERT_TRUE(third.has_value());
  third->reset();
  // The lock file is left in place after every release.
  EXPECT_TRUE(std::filesystem::exists(path_ + ".lock"));  // Never deleted.
}

TEST_F(JournalLockTest, LockFileIsPrivateAndItsDescriptorCloseOnExec) {
  auto lock = acquireJournalLock(path_ + ".lock");
  ASSERT_TRUE(lock.has_value());
  // Only the owner may read or write the lock file: mode 0600 and nothing more.
  EXPECT_EQ(std::filesystem::status(path_ + ".lock").permissions(),
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  int found = 0;
  // Every open descriptor of this process appears as a symbolic link under `/proc/self/fd` naming
  // its target.
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    // With the `error_code` overload a failed read gives an empty path, which is skipped rather
    // than thrown.
    if (std::filesystem::read_symlink(entry.path(), ec) != path_ + ".lock") continue;
    int fd = std::stoi(entry.path().filename().string());
    // With close-on-exec set, a program started by exec does not inherit the descriptor, so it
    // cannot keep the lock held.
    EXPECT_TRUE(::fcntl(fd, F_GETFD) & FD_CLOEXEC);
    ++found;
  }
  // Exactly one descriptor refers to the lock file.
  EXPECT_EQ(found, 1);
  ASSERT_FALSE(lock->Close());
  EXPECT_FALSE(lock->Held());
  ASSERT_FALSE(lock->Close());  // Released already: nothing to do.
}

// A symbolic link already sitting at the lock path makes `Open` fail.
TEST_F(JournalLockTest, SymbolicLinkAsLockFileIsRefused) {
  std::filesystem::create_symlink(dir_.path() / "elsewhere", path_ + ".lock");
  auto journal = Journal::Open(path_);
  ASSERT_FALSE(journal.has_value());
  // `rfind(prefix, 0) == 0` checks that the message starts with the prefix.
  EXPECT_EQ(journal.error().message().rfind("open Worker journal lock: ", 0), 0u);
  // The link's target was never created, so opening the lock did not follow the link.
  EXPECT_FALSE(std::filesystem::exists(dir_.path() / "elsewhere"));
}

TEST_F(JournalLockTest, ChildProcessIsRefusedWhileWeOwnIt) {
  auto journal = Journal::Open(path_);
  ASSERT_TRUE(journal.has_value());
  testing_support::WriterChild child("hold", path_);
  // A child started in "hold" mode while we own the lock prints the refusal as its first line.
  EXPECT_EQ(child.ReadLine(), kOwned);
  int status = child.Wait();
  // The child's refusal must show as a normal exit with status 1.
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1);
}

TEST_F(JournalLockTest, WeAreRefusedWhileAChildOwnsItUntilItExits) {
  testing_support::WriterChild child("hold", path_);
  // The child prints "ready" only once it holds the lock. Waiting for that line keeps the `Open`
  // below from running before the child takes it.
  ASSERT_EQ(child.ReadLine(), "ready");
  auto refused = Journal::Open(path_);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message(), kOwned);
  // Closing the child's input lets it finish; a clean exit returns 0, and the lock is then free.
  EXPECT_EQ(child.CloseInputAndWait(), 0);
  EXPECT_TRUE(Journal::Open(path_).has_value());
}

TEST_F(JournalLockTest, AKilledOwnerLeavesTheJournalFree) {
  testing_support::WriterChild child("hold", path_);
  ASSERT_EQ(child.ReadLine(), "ready");
  ASSERT_FALSE(Journal::Open(path_).has_value());
  // A killed child releases nothing itself, yet the next `Open` succeeds.
  child.Kill();
  EXPECT_TRUE(Journal::Open(path_).has_value());
}

}  // namespace
}  // namespace workerhttp
