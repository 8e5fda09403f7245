// Storage paths as the storage adapter sends them.
#include "mcpserve/storage/storage_path.h"

#include <gtest/gtest.h>

namespace {

// Each case passes storagePath a raw path and a fallback. Backslashes become slashes, repeated and
// trailing slashes go, and blanks are trimmed. A blank path takes the fallback, and space, ?, #
// and % are percent-encoded, so "x?y#z%" becomes "/x%3Fy%23z%25".
TEST(StoragePathTest, Normalised) {
  struct Case {
    const char* p;
    const char* fallback;
    const char* want;
  } cases[] = {
      {"\\a\\\\b c", "", "/a/b%20c"},  {"", "", "/"},           {" / ", "", "/"},
      {"a//b/", "", "/a/b"},           {"", "r.pdf", "/r.pdf"}, {" ", "r b", "/r%20b"},
      {"x?y#z%", "", "/x%3Fy%23z%25"}, {"...", "", "/..."},
  };
  for (const Case& c : cases) {
    auto path = mcpserve::storagePath(c.p, c.fallback);
    ASSERT_TRUE(path) << c.p << ": " << path.error().message();
    EXPECT_EQ(*path, c.want) << c.p;
  }
}

TEST(StoragePathTest, DotSegmentsRefused) {
  // Only whole . or .. segments are refused, with either kind of slash; "..." is accepted by the
  // test above.
  for (const char* p : {"..", "/a/../b", "a/./b", "\\..\\x", "/."}) {
    auto path = mcpserve::storagePath(p, "");
    ASSERT_FALSE(path) << p;
    EXPECT_EQ(path.error().message(), "storage path cannot contain . or .. segments");
  }
}

TEST(StoragePathTest, BaseName) {
  // The last segment comes back percent-decoded, and "/" has an empty one.
  EXPECT_EQ(*mcpserve::storageBaseName("/docs/a%20b.txt"), "a b.txt");
  EXPECT_EQ(*mcpserve::storageBaseName("/"), "");
}

}  // namespace
