/*
 * Checks that OS failures read as the operation, then the path if any, then the errno text, and
 * that IsErrno finds a given errno anywhere in wrapped or joined errors. A null error or one that
 * carries no errno matches nothing.
 */
#include "base/system/os_error.h"

#include <cerrno>

#include <gtest/gtest.h>

namespace {

TEST(OSErrorTest, TextNamesTheOperationPathAndReason) {
  EXPECT_EQ(base::PathError("open", "/run/x.lock", EACCES).message(),
            "open /run/x.lock: permission denied");
  EXPECT_EQ(base::ErrnoError("poll", ENOMEM).message(), "poll: cannot allocate memory");
}

TEST(OSErrorTest, IsErrnoLooksAtEveryFailureInTheChain) {
  base::Error joined = base::Wrap(
      base::Join(base::PathError("open", "a", EACCES), base::PathError("open", "b", ENOENT)),
      "load");
  EXPECT_TRUE(base::IsErrno(joined, EACCES));
  EXPECT_TRUE(base::IsErrno(joined, ENOENT)) << "the second OS failure counts too";
  EXPECT_FALSE(base::IsErrno(joined, EPERM));
  EXPECT_FALSE(base::IsErrno(nullptr, ENOENT));
  EXPECT_FALSE(base::IsErrno(base::New("no errno"), ENOENT));
}

}  // namespace
