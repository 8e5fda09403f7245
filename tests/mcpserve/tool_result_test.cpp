// The text a tool's result is shown as.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "mcpserve/handler.h"

namespace {

using mcpserve::ToolResult;
using nlohmann::json;

// Text renders as it is. Raw JSON is re-indented by two spaces and keeps its key order and
// spelling, such as "2.50". Raw JSON that does not parse passes through unchanged. Values print
// with keys sorted by byte, so "Z" comes before "a" and "é" comes last. HTML characters stay
// unescaped, and whole doubles lose their fraction.
TEST(RenderToolResultTest, EachForm) {
  struct Case {
    const char* name;
    ToolResult result;
    const char* want;
  };
  Case cases[] = {
      {"Null", ToolResult::Null(), "null"},
      {"TextUnquoted", ToolResult::Text("plain \"text\" <b>"), "plain \"text\" <b>"},
      {"RawReindented", ToolResult::RawJSON(R"({"b":[1,2.50],"a":{}, "c":"<\u00e9>"})"),
       "{\n  \"b\": [\n    1,\n    2.50\n  ],\n  \"a\": {},\n  \"c\": \"<\\u00e9>\"\n}"},
      {"RawInvalidUnchanged", ToolResult::RawJSON("{not json"), "{not json"},
      {"RawScalar", ToolResult::RawJSON("42"), "42"},
      {"ValueKeysInByteOrder",
       ToolResult::Value(json{{"ok", true}, {"Z", nullptr}, {"a", json::array()}, {"é", 1}}),
       "{\n  \"Z\": null,\n  \"a\": [],\n  \"ok\": true,\n  \"é\": 1\n}"},
      {"ValueHTMLLeftAlone", ToolResult::Value(json{{"error", "a<b>&c"}}),
       "{\n  \"error\": \"a<b>&c\"\n}"},
      {"ValueNumbers", ToolResult::Value(json{{"n", 1712345678.0}, {"m", 1e21}, {"k", 0.5}}),
       "{\n  \"k\": 0.5,\n  \"m\": 1e+21,\n  \"n\": 1712345678\n}"},
      {"ValueText", ToolResult::Value(json("x")), "\"x\""},
      {"ValueNull", ToolResult::Value(json()), "null"},
  };
  for (const Case& c : cases) {
    // Names the failing case, since several expected strings look alike.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(mcpserve::renderToolResult(c.result), c.want);
  }
}

}  // namespace
