#include "support/process_under_test.h"

#include <string>

#include <gtest/gtest.h>

namespace testsupport {
namespace {

// A worker under test may log far more than a pipe holds before the test reads a line of
// its output; it must not block on its own standard error meanwhile.
TEST(ProcessUnderTestTest, AChildThatWritesMuchToStandardErrorIsNotHeldByIt) {
  ProcessUnderTest child(
      {"/bin/sh", "-c", "head -c 1048576 /dev/zero | tr '\\0' x >&2; echo done; cat >/dev/null"},
      {"PATH=/usr/bin:/bin"});
  ASSERT_EQ(child.NextLine(), "done");
  // What it wrote so far reads while it still runs (a failing test prints it).
  EXPECT_EQ(child.Errors(), std::string(1 << 20, 'x'));
  child.EndInput();
  EXPECT_EQ(child.Wait(), 0);
}

}  // namespace
}  // namespace testsupport
