// The names the local adapters give files: paths an agent wrote, display names and safe
// folder names.
#include "mcpserve/files/local_file_names.h"

#include <gtest/gtest.h>

#include "support/scoped_env.h"

namespace {

// Blank paths give the base folder. Paths are trimmed and cleaned of "..", doubled slashes and a
// trailing slash. Only "~" or "~/" expands to HOME, and "../up" climbs above "/w" to "/up".
TEST(LocalFileNamesTest, LocalPath) {
  testsupport::ScopedEnv env;
  env.Set("HOME", "/home/u");
  struct Case {
    const char* p;
    const char* want;
  } cases[] = {
      {"", "/w"},
      {"  ", "/w"},
      {"a/../b", "/w/b"},
      {" a.txt ", "/w/a.txt"},
      {"/etc//x/", "/etc/x"},
      {"~", "/home/u"},
      {"~/d", "/home/u/d"},
      {"~x", "/w/~x"},
      {"../up", "/up"},
  };
  for (const Case& c : cases) EXPECT_EQ(mcpserve::localPath("/w", c.p), c.want) << c.p;
}

// The last component of name is used. A blank, "." or "/" name falls back to the last component of
// the fallback path, and a leading space in a real name is kept.
TEST(LocalFileNamesTest, DisplayFileName) {
  struct Case {
    const char* name;
    const char* fallback;
    const char* want;
  } cases[] = {
      {"", "/w/report.pdf", "report.pdf"},
      {"  ", "/w/r.txt", "r.txt"},
      {"a/b.txt", "f", "b.txt"},
      {" x.md", "f", " x.md"},
      {".", "/w/r.txt", "r.txt"},
      {"/", "/w/r.txt", "r.txt"},
      {"dir/", "f", "dir"},
      {"../../etc/passwd", "f", "passwd"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(mcpserve::displayFileName(c.name, c.fallback), c.want) << c.name;
}

// Each run of characters other than letters, digits, '.', '-' and '_' becomes one '_', while
// existing underscores stay ("a_ b" gives "a__b"). Leading and trailing dots and underscores are
// then dropped, and an empty result becomes "task"; "é/ü" is one run that is stripped away
// entirely.
TEST(LocalFileNamesTest, SafeFileComponent) {
  struct Case {
    const char* s;
    const char* want;
  } cases[] = {
      {"../a b", "a_b"}, {"task-1.2_x", "task-1.2_x"},
      {"", "task"},      {"..", "task"},
      {"/", "task"},     {"a_ b", "a__b"},
      {"é/ü", "task"},   {"a  //b", "a_b"},
      {"._a._", "a"},
  };
  for (const Case& c : cases) EXPECT_EQ(mcpserve::safeFileComponent(c.s), c.want) << c.s;
}

}  // namespace
