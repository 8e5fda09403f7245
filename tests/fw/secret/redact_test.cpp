/*
 * Table-driven checks of RedactInlineAssignments. It finds the first assignment of a
 * secret-looking key and replaces everything from the start of that key to the end of the text
 * with <redacted>. A key counts when it holds a word such as token, password, secret, api key,
 * authorization, cookie, passwd or private key, in any case, possibly quoted or joined to other
 * key characters. It must be followed by optional white space and then = or :. Text before the
 * key, earlier lines included, is kept.
 */
#include "fw/secret/redact.h"

#include <string>

#include <gtest/gtest.h>

namespace secret {
namespace {

struct RedactCase {
  const char* name;
  const char* text;
  const char* want;
};

// Each row gives an input and its exact expected output.
constexpr RedactCase kRedactCases[] = {
    {"NoAssignment", "plain text with nothing secret", "plain text with nothing secret"},
    {"Empty", "", ""},
    {"TokenAfterWordsKeepsTheWords", "run with token=abc123 now", "run with <redacted>"},
    {"AuthorizationHeaderAlone", "Authorization: Bearer xyz", "<redacted>"},
    {"AuthorizationLowerCase", "authorization=Basic Zm9v", "<redacted>"},
    {"KeyWithLeadingWordRemovedWhole", "env my_api-key: 1234", "env <redacted>"},
    {"ApiKeyWithoutSeparator", "APIKEY=9", "<redacted>"},
    {"ApiUnderscoreKey", "x api_key = v", "x <redacted>"},
    {"SecretWordWithoutSeparator", "the token is valid", "the token is valid"},
    {"SecretWordFollowedByOtherPunctuation", "token; password - secret.",
     "token; password - secret."},
    {"UpperCaseKey", "set PASSWORD=hunter2", "set <redacted>"},
    {"QuotedKeyInJSON", R"({"user":"a","password":"p"})", R"({"user":"a",<redacted>)"},
    {"SingleQuotedKey", "{'client_secret': 's'}", "{<redacted>"},
    {"KeyCharactersAfterTheWord", "GITHUB_TOKEN_V2=abc", "<redacted>"},
    {"Passwd", "passwd:x", "<redacted>"},
    {"Cookie", "Set cookie: a=b", "Set <redacted>"},
    {"PrivateKey", "private-key = ----", "<redacted>"},
    {"PrivateWithoutKeyIsNotSecret", "private = yes", "private = yes"},
    {"WhiteSpaceBeforeSeparator", "token \t = abc", "<redacted>"},
    {"FirstAssignmentWins", "a secret=1 b token=2", "a <redacted>"},
    {"LaterLineStillCut", "line one\nline two api-key:k\nline three",
     "line one\nline two <redacted>"},
    {"EmptyValueStillCut", "token=", "<redacted>"},
    {"NonUTF8BytesKept", "\xff\xfe ok", "\xff\xfe ok"},
};

class RedactTest : public testing::TestWithParam<RedactCase> {};

TEST_P(RedactTest, CutsFromTheFirstAssignment) {
  const RedactCase& c = GetParam();
  EXPECT_EQ(RedactInlineAssignments(c.text), c.want);
}

INSTANTIATE_TEST_SUITE_P(Table, RedactTest, testing::ValuesIn(kRedactCases),
                         [](const auto& row) { return std::string(row.param.name); });

TEST(RedactLongTextTest, LongLineWithoutAssignmentIsReturnedWhole) {
  std::string text(1 << 20, 'a');
  // A 1 MiB run of letters ends in a secret word with no separator after it, so nothing is cut and
  // the whole text comes back.
  text += " token";
  EXPECT_EQ(RedactInlineAssignments(text), text);
}

}  // namespace
}  // namespace secret
