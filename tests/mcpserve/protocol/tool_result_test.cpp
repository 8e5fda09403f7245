// The text a tool's result is shown as.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "mcpserve/protocol/handler.h"

namespace {

using mcpserve::ToolResult;
using nlohmann::json;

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
    SCOPED_TRACE(c.name);
    // The result is either the text or an error; the error message is printed when ASSERT_TRUE
    // fails.
    auto text = mcpserve::renderToolResult(c.result);
    ASSERT_TRUE(text) << text.error().message();
    EXPECT_EQ(*text, c.want);
  }
}

// Each level of nesting adds two blanks to every line below it: a small value can make a
// huge text, which is refused once it passes the limit, before it is made whole.
TEST(RenderToolResultTest, AnswersPastTheLimitAreRefused) {
  // 10,001 leaves under 500 brackets is about 21 KB of input. Rendered, each leaf line carries
  // 1,000 blanks of indent, about ten megabytes in all.
  std::string leaves = "1";
  for (int i = 0; i < 10000; ++i) leaves += ",1";
  std::string deep = std::string(500, '[') + leaves + std::string(500, ']');
  json wide = json::array();
  // A million numbers, one per line with two blanks of indent: about 5.9 million digits plus four
  // bytes a line, roughly 9.9 MB.
  for (int i = 0; i < 1000000; ++i) wide.push_back(i);
  struct Case {
    const char* name;
    ToolResult result;
  } cases[] = {
      {"DeepRaw", ToolResult::RawJSON(deep)},
      {"DeepValue", ToolResult::Value(json::parse(deep))},
      {"WideValue", ToolResult::Value(std::move(wide))},
      {"LongText", ToolResult::Text(std::string(mcpserve::kMaxAnswerBytes + 1, 'x'))},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto text = mcpserve::renderToolResult(c.result);
    ASSERT_FALSE(text);
    EXPECT_EQ(text.error().message(), "tool answer exceeds the 8388608-byte limit");
  }
  // A text exactly kMaxAnswerBytes long is accepted, so the limit is inclusive.
  auto longest =
      mcpserve::renderToolResult(ToolResult::Text(std::string(mcpserve::kMaxAnswerBytes, 'x')));
  ASSERT_TRUE(longest);
  EXPECT_EQ(longest->size(), mcpserve::kMaxAnswerBytes);
}

}  // namespace
