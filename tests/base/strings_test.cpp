/*
 * Checks the ASCII text helpers. TrimSpace strips only space, tab, newline, carriage return,
 * vertical tab and form feed from both ends. LowerASCII lowers only A to Z, and Fields splits on
 * runs of those white-space bytes, giving no fields for blank input. DropInvalidUTF8 removes each
 * byte that is not part of a well-formed UTF-8 sequence.
 */
#include "base/text/strings.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

TEST(StringsTest, TrimSpaceRemovesTheSixCharactersAtBothEnds) {
  EXPECT_EQ(base::TrimSpace(" \t\n\r\v\fabc d\f\v\r\n\t "), "abc d");
  EXPECT_EQ(base::TrimSpace(" \t\n"), "");
  EXPECT_EQ(base::TrimSpace(""), "");
  // Non-breaking space (U+00A0) is not white space here.
  EXPECT_EQ(base::TrimSpace("\xc2\xa0x"), "\xc2\xa0x");
}

TEST(StringsTest, LowerASCIITouchesOnlyCapitals) {
  // Bytes above 0x7F stay as they are, and so do '@' and '[', the characters just outside the
  // capital range.
  EXPECT_EQ(base::LowerASCII("Stream ERROR @[Z]\xc3\x89"), "stream error @[z]\xc3\x89");
}

TEST(StringsTest, FieldsSplitsOnRunsOfWhiteSpace) {
  struct Case {
    const char* name;
    std::string text;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"Empty", "", {}},
      {"Blank", " \t \n", {}},
      {"Single", "one", {"one"}},
      {"DoubledBlanks", "  Mon Jan  5 10:00:00 2026 ", {"Mon", "Jan", "5", "10:00:00", "2026"}},
      {"MixedSpace", "a\tb\vc\fd\re", {"a", "b", "c", "d", "e"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(base::Fields(c.text), c.want);
  }
}

TEST(StringsTest, DropInvalidUTF8KeepsOnlyWholeCharacters) {
  struct Case {
    const char* name;
    std::string text;
    std::string want;
  };
  const Case cases[] = {
      {"Valid", "a\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80z", "a\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80z"},
      {"CutTwoOfThree", "ab\xe2\x82", "ab"},
      {"LoneContinuation",
       "a\x80"
       "b",
       "ab"},
      {"Overlong",
       "a\xc0\xaf"
       "b",
       "ab"},
      {"Surrogate",
       "a\xed\xa0\x80"
       "b",
       "ab"},
      {"Empty", "", ""},
  };
  // A sequence cut short at the end is dropped whole, and overlong and surrogate encodings count
  // as invalid.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(base::DropInvalidUTF8(c.text), c.want);
  }
}

}  // namespace
