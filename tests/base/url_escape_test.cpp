/*
 * Checks the URL escaping helpers with a table of single path segments and with focused cases for
 * query text, unescaping and whole query strings. Each table row runs three ways: the plain
 * PathEscape, the checked EscapePathSegment that returns a result or an error, and PathUnescape
 * from the expected text back to the input, so every row fixes both directions. The query tests
 * show that QueryEscape turns a blank into a plus and escapes the sub-delimiters a path keeps, and
 * that EncodeQuery and ParseQuery sort and split lists of names and values.
 */
#include "base/text/url_escape.h"

#include <gtest/gtest.h>

namespace {

using namespace std::string_literals;

// One row of the path-segment table; name becomes the gtest instance suffix, so it must be a valid
// identifier and unique within the table.
struct SegmentCase {
  const char* name;
  // Held as std::string rather than const char* so that rows built with the s suffix can carry an
  // embedded zero byte, as ControlAndZero does.
  std::string segment;
  const char* want;
};

// Unreserved characters and the sub-delimiters $&+:=@ pass through unchanged; the slash,
// semicolon, comma, question mark and every other byte become one upper-case %XX per byte, so the
// two-byte UTF-8 é becomes %C3%A9. Names made only of one or two dots belong to the refusal test
// below; three dots, or dots inside a name, are ordinary text.
const SegmentCase kSegmentCases[] = {
    {"PlainID", "exec-1_a.b~c", "exec-1_a.b~c"},
    {"SubDelimitersKept", "$&+:=@", "$&+:=@"},
    {"Slash", "a/b", "a%2Fb"},
    {"Semicolon", "a;b", "a%3Bb"},
    {"Comma", "a,b", "a%2Cb"},
    {"QuestionMark", "a?b", "a%3Fb"},
    {"Blank", "a b", "a%20b"},
    {"Percent", "100%", "100%25"},
    {"Hash", "a#b", "a%23b"},
    {"Quote", "a\"b'c", "a%22b%27c"},
    {"Backslash", "a\\b", "a%5Cb"},
    {"ControlAndZero", "\n\0"s, "%0A%00"},
    {"NonASCIIBytes", "\u00e9", "%C3%A9"},
    {"HighByte", "\xff"s, "%FF"},
    {"DotInsideName", "a..b", "a..b"},
    {"ThreeDots", "...", "..."},
};

class PathEscapeTest : public testing::TestWithParam<SegmentCase> {};

TEST_P(PathEscapeTest, EscapesOneSegment) {
  const SegmentCase& c = GetParam();
  EXPECT_EQ(base::PathEscape(c.segment), c.want);
  auto checked = base::EscapePathSegment(c.segment);
  // ASSERT rather than EXPECT, so the dereference below only runs when the checked escape
  // succeeded.
  ASSERT_TRUE(checked) << checked.error().message();
  EXPECT_EQ(*checked, c.want);
  // Unescaping the expected text must give back the exact original bytes, including the zero byte
  // and the 0xFF byte.
  auto back = base::PathUnescape(c.want);
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(*back, c.segment);
}

// The lambda names each instance after its row, so a failure reads as
// Table/PathEscapeTest.EscapesOneSegment/Slash.
INSTANTIATE_TEST_SUITE_P(Table, PathEscapeTest, testing::ValuesIn(kSegmentCases),
                         [](const auto& row) { return std::string(row.param.name); });

// An empty segment, . or .. would drop or climb a level once joined into a route, so only the
// checked form refuses them and quotes the segment in its message, while PathEscape returns them
// unchanged.
TEST(EscapePathSegmentTest, RefusesSegmentsThatChangeTheRoute) {
  struct {
    const char* name;
    const char* segment;
    const char* want;
  } cases[] = {
      {"Empty", "", "invalid URL path segment \"\""},
      {"Dot", ".", "invalid URL path segment \".\""},
      {"DotDot", "..", "invalid URL path segment \"..\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto escaped = base::EscapePathSegment(c.segment);
    ASSERT_FALSE(escaped) << *escaped;
    EXPECT_EQ(escaped.error().message(), c.want);
    EXPECT_EQ(base::PathEscape(c.segment), c.segment) << "the plain escape never refuses";
  }
}

// In a query a plus stands for a blank, so a literal plus must become %2B (1e+06 turns into
// 1e%2B06), and every sub-delimiter a path keeps is escaped here. QueryUnescape reads both + and
// %20 as a blank, while PathUnescape leaves + as it is.
TEST(QueryEscapeTest, BlankIsPlusAndSubDelimitersAreEscaped) {
  EXPECT_EQ(base::QueryEscape("a b"), "a+b");
  EXPECT_EQ(base::QueryEscape("a+b"), "a%2Bb");
  EXPECT_EQ(base::QueryEscape("$&+,/:;=?@"), "%24%26%2B%2C%2F%3A%3B%3D%3F%40");
  EXPECT_EQ(base::QueryEscape("-_.~AZaz09"), "-_.~AZaz09");
  EXPECT_EQ(base::QueryEscape("1e+06"), "1e%2B06");
  EXPECT_EQ(base::QueryUnescape("a+b%2Bc%20d").value(), "a b+c d");
  EXPECT_EQ(base::PathUnescape("a+b").value(), "a+b") << "plus is literal in a path";
}

// Both unescapers refuse every row, and the message quotes only the broken escape, at most three
// characters, not the whole input.
TEST(UnescapeTest, RefusesBadEscapes) {
  struct {
    const char* name;
    const char* text;
    const char* want;
  } cases[] = {
      {"PercentAtEnd", "abc%", "invalid URL escape \"%\""},
      {"OneDigit", "abc%4", "invalid URL escape \"%4\""},
      {"NotHex", "%zzabc", "invalid URL escape \"%zz\""},
      {"HalfHex", "%4g", "invalid URL escape \"%4g\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto path = base::PathUnescape(c.text);
    ASSERT_FALSE(path);
    EXPECT_EQ(path.error().message(), c.want);
    EXPECT_FALSE(base::QueryUnescape(c.text));
  }
}

// EncodeQuery sorts names by byte value, so upper-case Zeta precedes the lower-case names, but
// keeps each name's values in the order given, w2 before w1. A name with no values is left out
// entirely, while a single empty value still yields blank=.
TEST(EncodeQueryTest, NamesInByteOrderValuesInTheirOrder) {
  base::QueryValues values{
      {"limit", {"200"}},   {"cursor", {"a b&c"}},       {"Zeta", {"upper case sorts first"}},
      {"after_seq", {"7"}}, {"worker_id", {"w2", "w1"}}, {"empty", {}},
      {"blank", {""}},
  };
  EXPECT_EQ(base::EncodeQuery(values),
            "Zeta=upper+case+sorts+first&after_seq=7&blank=&cursor=a+b%26c&limit=200"
            "&worker_id=w2&worker_id=w1");
  EXPECT_EQ(base::EncodeQuery({}), "");
  EXPECT_EQ(base::EncodeQuery({{"a b", {"x=y"}}}), "a+b=x%3Dy");
  EXPECT_EQ(base::EncodeQuery({{"\xc3\xa9", {"1"}}, {"z", {"2"}}}), "z=2&%C3%A9=1")
      << "bytes above 0x7f sort after ASCII";
}

// ParseQuery gathers repeated names into one list in order of appearance, takes a bare name as one
// empty value and skips the empty piece between &&. Re-encoding then reorders the result by name.
TEST(ParseQueryTest, ReadsPairsAndRefusesBadOnes) {
  auto parsed = base::ParseQuery("b=2&a=1&b=3&flag&&c=x+y%21");
  ASSERT_TRUE(parsed) << parsed.error().message();
  base::QueryValues want{{"a", {"1"}}, {"b", {"2", "3"}}, {"flag", {""}}, {"c", {"x y!"}}};
  EXPECT_EQ(*parsed, want);
  EXPECT_EQ(base::EncodeQuery(*parsed), "a=1&b=2&b=3&c=x+y%21&flag=");

  // A semicolon fails the whole strict parse instead of acting as a separator.
  auto semicolon = base::ParseQuery("a=1;b=2");
  ASSERT_FALSE(semicolon);
  EXPECT_EQ(semicolon.error().message(), "invalid semicolon separator in query");
  auto badEscape = base::ParseQuery("a=%zz&b=1");
  ASSERT_FALSE(badEscape);
  EXPECT_EQ(badEscape.error().message(), "invalid URL escape \"%zz\"");

  // The lenient parse drops only the pieces it cannot read: a=%zz for its escape and the whole
  // piece c;d=2 for its semicolon, keeping b and e.
  base::QueryValues lenient = base::ParseQueryLenient("a=%zz&b=1&c;d=2&e=5");
  EXPECT_EQ(lenient, (base::QueryValues{{"b", {"1"}}, {"e", {"5"}}}));
}

}  // namespace
