// Removing folders with everything in them on real files, never through a link.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>

#include <gtest/gtest.h>

#include "base/concurrency/context.h"
#include "base/system/fd.h"
#include "mcpserve/files/remove_tree.h"
#include "mcpserve/protocol/stack_thread.h"
#include "support/files.h"
#include "support/temp_dir.h"
#include "support/unprivileged.h"

namespace {

namespace fs = std::filesystem;

TEST(RemoveTreeTest, RemovesEverythingBelowButNothingALinkNames) {
  testsupport::TempDir dir;
  fs::path outside = dir.path() / "outside";
  fs::create_directories(outside / "keep");
  testsupport::WriteFileText(outside / "keep/file", "x");
  fs::path tree = dir.path() / "tree";
  fs::create_directories(tree / "a/b/c");
  testsupport::WriteFileText(tree / "a/b/c/deep", "1");
  testsupport::WriteFileText(tree / "top", "2");
  fs::create_directory_symlink(outside, tree / "a/folder-link");
  fs::create_symlink(outside / "keep/file", tree / "file-link");

  ASSERT_FALSE(mcpserve::removeTree(tree.string()));
  EXPECT_FALSE(fs::exists(fs::symlink_status(tree)));
  EXPECT_EQ(testsupport::ReadFileText(outside / "keep/file"), "x") << "links removed, not entered";

  EXPECT_FALSE(mcpserve::removeTree(tree.string())) << "a missing path is success";
  EXPECT_FALSE(mcpserve::removeTree((dir.path() / "no/such/folder").string()));
  testsupport::WriteFileText(dir.path() / "plain", "3");
  ASSERT_FALSE(mcpserve::removeTree((dir.path() / "plain").string()));
  EXPECT_FALSE(fs::exists(dir.path() / "plain"));
}

TEST(RemoveTreeTest, ALinkOnTheWayIsRefused) {
  testsupport::TempDir dir;
  fs::create_directories(dir.path() / "real/tree");
  fs::create_directory_symlink(dir.path() / "real", dir.path() / "via");
  base::Error err = mcpserve::removeTree((dir.path() / "via/tree").string());
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message(),
            "refusing to traverse symlink in path: " + (dir.path() / "via").string());
  EXPECT_TRUE(fs::exists(dir.path() / "real/tree"));
}

// A folder its owner made read-only (a checked-out 0555 folder, one that cannot even be
// listed) still goes with everything in it: the removal gives it back its owner's write
// permission first. Mode bits bind only an unprivileged user, so the removal runs as one.
TEST(RemoveTreeTest, FoldersWithoutTheOwnersPermissionsGoToo) {
  testsupport::TempDir dir;
  fs::path tree = dir.path() / "tree";
  fs::create_directories(tree / "ro/sealed/inner");
  testsupport::WriteFileText(tree / "ro/r.mdc", "rules");
  testsupport::WriteFileText(tree / "ro/sealed/inner/file", "x");
  fs::permissions(tree / "ro/sealed/inner", fs::perms::owner_read | fs::perms::owner_exec);
  fs::permissions(tree / "ro/sealed", fs::perms::none);
  fs::permissions(tree / "ro", fs::perms::owner_read | fs::perms::owner_exec |
                                   fs::perms::group_read | fs::perms::group_exec |
                                   fs::perms::others_read | fs::perms::others_exec);
  testsupport::GiveToUnprivileged(dir.path());

  EXPECT_TRUE(testsupport::RunsUnprivileged([&] {
    base::Error err = mcpserve::removeTree(tree.string());
    if (err) std::fprintf(stderr, "removeTree: %s\n", err.message().c_str());
    return !err;
  }));
  EXPECT_FALSE(fs::exists(fs::symlink_status(tree)));
}

// Folders "d" nested `depth` deep below `root`; every hundredth also holds a file and a
// folder "e" with a file in it.
void makeDeepTree(const fs::path& root, int depth) {
  fs::create_directory(root);
  base::UniqueFd folder(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(folder);
  for (int i = 0; i < depth; ++i) {
    ASSERT_EQ(::mkdirat(folder.Get(), "d", 0700), 0);
    if (i % 100 == 0) {
      ASSERT_EQ(::mkdirat(folder.Get(), "e", 0700), 0);
      for (const char* file : {"f", "e/f"})
        base::UniqueFd(::openat(folder.Get(), file, O_CREAT | O_WRONLY | O_CLOEXEC, 0600));
    }
    folder = base::UniqueFd(::openat(folder.Get(), "d", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    ASSERT_TRUE(folder);
  }
}

// However deep the tree, its removal takes neither more stack than a small thread has nor
// a descriptor per level.
TEST(RemoveTreeTest, ADeepTreeOnASmallStackWithFewDescriptors) {
  testsupport::TempDir dir;
  fs::path tree = dir.path() / "tree";
  makeDeepTree(tree, 1200);
  rlimit descriptors{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &descriptors), 0);
  rlimit few = descriptors;
  few.rlim_cur = 256;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &few), 0);
  base::Error err;
  {
    auto thread =
        mcpserve::StackThread::Start(256 << 10, [&] { err = mcpserve::removeTree(tree.string()); });
    ASSERT_TRUE(thread) << thread.error().message();
  }
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &descriptors), 0);
  EXPECT_FALSE(err) << err.message();
  EXPECT_FALSE(fs::exists(fs::symlink_status(tree)));
}

// A removal bounded by a context that has ended removes nothing more, and says where it
// stopped; the same removal unbounded finishes it.
TEST(RemoveTreeTest, AnEndedContextStopsTheRemoval) {
  testsupport::TempDir dir;
  fs::path tree = dir.path() / "tree";
  fs::create_directories(tree / "a");
  testsupport::WriteFileText(tree / "a/file", "1");
  auto [ctx, cancel] = base::Scoped(base::WithCancel(base::Context::Background()));
  cancel.Cancel();
  base::Error err = mcpserve::removeTree(tree.string(), ctx);
  EXPECT_EQ(err.message(), "remove " + tree.string() + " stopped: context canceled");
  EXPECT_TRUE(base::Is(err, base::ErrCanceled));
  EXPECT_EQ(testsupport::ReadFileText(tree / "a/file"), "1");

  ASSERT_FALSE(mcpserve::removeTree(tree.string(), base::Context::Background()));
  EXPECT_FALSE(fs::exists(tree));
}

// A request thread's stack is the size asked for, whatever the process's stack limit.
TEST(StackThreadTest, RunsOnAStackOfTheSizeAskedFor) {
  std::size_t size = 0;
  {
    auto thread = mcpserve::StackThread::Start(3 << 20, [&] {
      pthread_attr_t attr;
      ASSERT_EQ(::pthread_getattr_np(::pthread_self(), &attr), 0);
      ASSERT_EQ(::pthread_attr_getstacksize(&attr, &size), 0);
      ::pthread_attr_destroy(&attr);
    });
    ASSERT_TRUE(thread) << thread.error().message();
  }
  EXPECT_EQ(size, std::size_t{3} << 20);
}

}  // namespace
