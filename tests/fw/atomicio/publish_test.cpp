/*
 * Exercises ExclusivePublish, which puts a prepared source file under a destination name only when
 * that name is free. Each test reads the returned Published flag and Err together with the
 * folder's listing after the call. Slots in atomicio::Ops() are swapped to make the source's
 * removal or the folder flush fail. Eight threads race for one name to show that exactly one
 * publish wins and the losers see no error.
 */
#include <errno.h>

#include <atomic>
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

using testsupport::DirEntries;
using testsupport::ReadFileText;
using Names = std::vector<std::string>;

class ExclusivePublishTest : public atomiciotest::AtomicioTest {
 protected:
  // Every test starts with ".src" holding "new" in the scratch folder.
  void SetUp() override { testsupport::WriteFileText(At(".src"), "new"); }
};

TEST_F(ExclusivePublishTest, PublishesUnderAFreeNameAndRemovesTheSource) {
  atomicio::PublishResult result = atomicio::ExclusivePublish(At(".src"), At("dst"));
  EXPECT_TRUE(result.Published);
  EXPECT_FALSE(result.Err) << result.Err.message();
  EXPECT_EQ(ReadFileText(At("dst")), "new");
  EXPECT_EQ(DirEntries(dir_.path()), Names{"dst"});
}

// A taken name gives Published false with a null Err; the listing holding only "dst" shows the
// source was still removed.
TEST_F(ExclusivePublishTest, AnExistingDestinationIsLeftAsItIsAndIsNoFailure) {
  testsupport::WriteFileText(At("dst"), "first");
  atomicio::PublishResult result = atomicio::ExclusivePublish(At(".src"), At("dst"));
  EXPECT_FALSE(result.Published);
  EXPECT_FALSE(result.Err) << result.Err.message();
  EXPECT_EQ(ReadFileText(At("dst")), "first");
  EXPECT_EQ(DirEntries(dir_.path()), Names{"dst"});
}

// The failure is reported under Op "link", and removing the absent source adds no error of its
// own.
TEST_F(ExclusivePublishTest, AMissingSourceFailsTheLinkAndItsAbsenceIsNoFurtherFailure) {
  atomicio::PublishResult result = atomicio::ExclusivePublish(At("absent"), At("dst"));
  EXPECT_FALSE(result.Published);
  ASSERT_TRUE(base::IsErrno(result.Err, ENOENT)) << result.Err.message();
  EXPECT_EQ(base::As<base::OSError>(result.Err)->Op, "link");
}

// The link fails because the "missing" folder does not exist; the empty listing shows the source
// was removed anyway.
TEST_F(ExclusivePublishTest, AnotherLinkFailureIsReturnedAndTheSourceStillRemoved) {
  atomicio::PublishResult result = atomicio::ExclusivePublish(At(".src"), At("missing/dst"));
  EXPECT_FALSE(result.Published);
  EXPECT_TRUE(base::IsErrno(result.Err, ENOENT)) << result.Err.message();
  EXPECT_EQ(DirEntries(dir_.path()), Names{});
}

TEST_F(ExclusivePublishTest, AFailedRemovalOfTheSourceReplacesTheResultsFailure) {
  atomicio::Ops().Remove = [](const std::string& path) {
    return base::PathError("remove", path, EACCES);
  };
  // Published stays true while Err carries the removal's EACCES, so a caller has to look at both
  // fields.
  atomicio::PublishResult result = atomicio::ExclusivePublish(At(".src"), At("dst"));
  EXPECT_TRUE(result.Published);
  EXPECT_TRUE(base::IsErrno(result.Err, EACCES)) << result.Err.message();
}

TEST_F(ExclusivePublishTest, AFolderFlushFailureIsReturnedWithThePublishedFlag) {
  const base::Error flushErr = base::PathError("sync", "dir", EIO);
  std::vector<std::string> flushed;
  atomicio::Ops().SyncDirectory = [&](const std::string& dir) {
    flushed.push_back(dir);
    return flushErr;
  };
  atomicio::PublishResult result = atomicio::ExclusivePublish(At(".src"), At("dst"));
  EXPECT_TRUE(result.Published);
  EXPECT_EQ(result.Err, flushErr);
  // Exactly one flush, of the scratch folder that holds the destination.
  EXPECT_EQ(flushed, Names{dir_.path().string()});
}

TEST_F(ExclusivePublishTest, AmongConcurrentPublishersExactlyOneWins) {
  constexpr int kPublishers = 8;
  for (int i = 0; i < kPublishers; ++i)
    testsupport::WriteFileText(At(".src" + std::to_string(i)), std::to_string(i));
  std::atomic<int> winners{0};
  std::atomic<int> winner{-1};
  std::vector<std::thread> publishers;
  for (int i = 0; i < kPublishers; ++i) {
    publishers.emplace_back([&, i] {
      atomicio::PublishResult result =
          atomicio::ExclusivePublish(At(".src" + std::to_string(i)), At("dst"));
      EXPECT_FALSE(result.Err) << result.Err.message();
      if (!result.Published) return;
      winners.fetch_add(1);
      winner.store(i);
    });
  }
  for (std::thread& publisher : publishers) publisher.join();
  EXPECT_EQ(winners.load(), 1);
  EXPECT_EQ(ReadFileText(At("dst")), std::to_string(winner.load()));
  // SetUp's ".src" is never published, so it remains; every thread's own source is gone whether it
  // won or lost.
  EXPECT_EQ(DirEntries(dir_.path()), (Names{".src", "dst"}));
}

}  // namespace
