// Compacting checked JSON text for one-line frames.
#include "mcpserve/protocol/compact_json.h"

#include <gtest/gtest.h>

namespace {

TEST(CompactJSONTest, Table) {
  struct Case {
    const char* name;
    std::string text;
    std::string want;
  };
  const Case cases[] = {
      {"AlreadyCompact", R"({"a":[1,true,null],"b":"x"})", R"({"a":[1,true,null],"b":"x"})"},
      {"BlanksBetweenTokens", " {\n\t\"a\" : [ 1 ,\r\n 2 ] }\n", R"({"a":[1,2]})"},
      {"BlanksInsideStringsKept", R"({"a b":" x	y "})", R"({"a b":" x	y "})"},
      {"HTMLCharactersEscaped", R"(["<a> & <b>"])", R"(["\u003ca\u003e \u0026 \u003cb\u003e"])"},
      {"HTMLCharactersOnlyInStrings", R"({"<":1})", R"({"\u003c":1})"},
      {"EscapedQuoteDoesNotEndString", R"(["a\" <b> ", "c d"])", R"(["a\" \u003cb\u003e ","c d"])"},
      {"EscapedBackslashBeforeQuote", R"(["a\\", 1])", R"(["a\\",1])"},
      {"LineSeparators",
       "[\"a\xE2\x80\xA8"
       "b\xE2\x80\xA9"
       "c\"]",
       R"(["a\u2028b\u2029c"])"},
      {"OtherThreeByteCharactersKept", "[\"\xE2\x80\x94 \xE2\x82\xAC\"]",
       "[\"\xE2\x80\x94 \xE2\x82\xAC\"]"},
      {"LeadByteAtEndOfString", "[\"a\xE2\"]", "[\"a\xE2\"]"},
      {"Scalar", " 12 ", "12"},
      {"Empty", "", ""},
  };
  // SCOPED_TRACE tags any failure with the case name, so one failing row does not hide the others.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // CompactJSON works on text already checked as JSON, so no case here is invalid. Empty input
    // gives empty output.
    EXPECT_EQ(mcpserve::CompactJSON(c.text), c.want);
  }
}

}  // namespace
