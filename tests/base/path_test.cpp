/*
 * Table-driven checks of the lexical path helpers, which never touch the file system. CleanPath
 * collapses slashes, drops "." elements, resolves ".." against earlier names and keeps a leading
 * ".." only in relative paths. JoinPath joins non-empty elements with "/" and cleans the result.
 * DirPath and BasePath split off the last element, and AbsolutePath prefixes the current
 * directory.
 */
#include "base/system/path.h"

#include <unistd.h>

#include <climits>

#include <gtest/gtest.h>

namespace {

// One row: a name for the generated test, the input, and the exact text CleanPath must return.
struct CleanCase {
  const char* name;
  const char* path;
  const char* want;
};

// Go's own table for path/filepath.Clean on Unix, plus a few more.
constexpr CleanCase kCleanCases[] = {
    {"Empty", "", "."},
    {"Dot", ".", "."},
    {"Root", "/", "/"},
    {"AlreadyClean", "abc", "abc"},
    {"AlreadyCleanNested", "abc/def", "abc/def"},
    {"AlreadyCleanRooted", "/abc/def", "/abc/def"},
    {"DotDot", "..", ".."},
    {"DotDotDotDot", "../..", "../.."},
    {"DotDotThenName", "../../abc", "../../abc"},
    {"TrailingSlash", "abc/", "abc"},
    {"TrailingSlashNested", "abc/def/", "abc/def"},
    {"RootedTrailingSlash", "/abc/", "/abc"},
    {"DotDotTrailingSlash", "../", ".."},
    {"DoubleSlashes", "abc//def//ghi", "abc/def/ghi"},
    {"DoubleRoot", "//abc", "/abc"},
    {"TripleRoot", "///abc", "/abc"},
    {"DoubleSlashAtEnd", "abc//", "abc"},
    {"DotElements", "abc/./def", "abc/def"},
    {"RootedDot", "/./abc/def", "/abc/def"},
    {"TrailingDot", "abc/.", "abc"},
    {"DotDotInside", "abc/def/ghi/../jkl", "abc/def/jkl"},
    {"TwoDotDotsInside", "abc/def/../ghi/../jkl", "abc/jkl"},
    {"DotDotAtEnd", "abc/def/..", "abc"},
    {"BackToNothing", "abc/def/../..", "."},
    {"RootedBackToRoot", "/abc/def/../..", "/"},
    {"BeyondStart", "abc/def/../../..", ".."},
    {"RootedBeyondRoot", "/abc/def/../../..", "/"},
    {"BeyondStartThenName", "abc/def/../../../ghi/jkl/../../../mno", "../../mno"},
    {"RootedDotDotDropped", "/../abc", "/abc"},
    {"Combined", "abc/./../def", "def"},
    {"CombinedDotDot", "abc//./../def", "def"},
    {"CombinedTrailing", "abc/../../././../def", "../../def"},
    {"DotsThatAreNames", ".../..../a", ".../..../a"},
    {"HiddenFile", "a/.b/../.c", "a/.c"},
};

class CleanPathTest : public testing::TestWithParam<CleanCase> {};

TEST_P(CleanPathTest, MatchesGo) {
  const CleanCase& c = GetParam();
  EXPECT_EQ(base::CleanPath(c.path), c.want);
  EXPECT_EQ(base::CleanPath(base::CleanPath(c.path)), c.want) << "clean text stays as it is";
}

// The lambda turns each row's name into the test suffix, so a failure reports, for example,
// Table/CleanPathTest.MatchesGo/BeyondStart.
INSTANTIATE_TEST_SUITE_P(Table, CleanPathTest, testing::ValuesIn(kCleanCases),
                         [](const auto& row) { return std::string(row.param.name); });

TEST(JoinPathTest, JoinsNonEmptyElementsAndCleans) {
  // Each got value is computed while the array is built, so every JoinPath call runs before any
  // check. AllEmpty expects the empty string, not the "." that CleanPath gives for empty input.
  struct {
    const char* name;
    std::string got;
    const char* want;
  } cases[] = {
      {"AllEmpty", base::JoinPath({"", ""}), ""},
      {"NoElements", base::JoinPath({}), ""},
      {"One", base::JoinPath({"a"}), "a"},
      {"Two", base::JoinPath({"a", "b"}), "a/b"},
      {"EmptyFirst", base::JoinPath({"", "b"}), "b"},
      {"EmptyLast", base::JoinPath({"a", ""}), "a"},
      {"RootedSecond", base::JoinPath({"/api", "/worker/poll"}), "/api/worker/poll"},
      {"EmptyBaseKeepsRoot", base::JoinPath({"", "/worker/poll"}), "/worker/poll"},
      {"TrailingSlashDropped", base::JoinPath({"a/", "b/"}), "a/b"},
      {"DotDotResolved", base::JoinPath({"/api", "../x"}), "/x"},
  };
  for (const auto& c : cases) {
    // Tags each failure with the row name, because all rows share one test.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.got, c.want);
  }
}

// One row: an input and what DirPath and BasePath must each return for it.
struct DirBaseCase {
  const char* name;
  const char* path;
  const char* wantDir;
  const char* wantBase;
};

// Go's path/filepath Dir and Base on Unix.
constexpr DirBaseCase kDirBaseCases[] = {
    {"Empty", "", ".", "."},
    {"Dot", ".", ".", "."},
    {"Root", "/", "/", "/"},
    {"Roots", "////", "/", "/"},
    {"Name", "abc", ".", "abc"},
    {"UnderRoot", "/abc", "/", "abc"},
    {"Nested", "a/b/c", "a/b", "c"},
    {"RootedNested", "/a/b/c.json", "/a/b", "c.json"},
    {"TrailingSlash", "a/b/", "a/b", "b"},
    {"DoubleSlashes", "a//b", "a", "b"},
    {"DirIsCleaned", "a/./../b/c", "b", "c"},
    {"DotDot", "../x", "..", "x"},
    {"HiddenFile", "/state/.x.tmp-1", "/state", ".x.tmp-1"},
};

class DirBasePathTest : public testing::TestWithParam<DirBaseCase> {};

TEST_P(DirBasePathTest, MatchesGo) {
  const DirBaseCase& c = GetParam();
  EXPECT_EQ(base::DirPath(c.path), c.wantDir);
  // For "a/b/" the trailing slash is ignored, so the base is "b", while the dir is the cleaned
  // text before the last slash, "a/b".
  EXPECT_EQ(base::BasePath(c.path), c.wantBase);
}

INSTANTIATE_TEST_SUITE_P(Table, DirBasePathTest, testing::ValuesIn(kDirBaseCases),
                         [](const auto& row) { return std::string(row.param.name); });

// The expectations are built from getcwd with JoinPath and CleanPath, so AbsolutePath must agree
// with those helpers.
TEST(AbsolutePathTest, RelativeJoinedToTheCurrentDirectoryAndCleaned) {
  char cwd[PATH_MAX];
  ASSERT_NE(::getcwd(cwd, sizeof cwd), nullptr);
  EXPECT_EQ(base::AbsolutePath("a/../b/"), base::JoinPath({cwd, "b"}));
  EXPECT_EQ(base::AbsolutePath(""), base::CleanPath(cwd));
  // An absolute input ignores the current directory and is only cleaned: "z/.." cancels out,
  // leaving "/x/y".
  EXPECT_EQ(base::AbsolutePath("/x//y/./z/.."), "/x/y");
}

}  // namespace
