// Reading a call's text arguments: a text taken out of the arguments reads as stringValue
// reads it, and the member is left empty.
#include "mcpserve/backend/tool_arguments.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace {

using nlohmann::json;

struct TakeCase {
  const char* name;
  json arguments;
  std::string want;
};

TEST(TakeStringValueTest, ReadsAsStringValueAndLeavesTheMemberEmpty) {
  const TakeCase cases[] = {
      {"Plain", json{{"prompt", "hello"}}, "hello"},
      {"TrimmedBothEnds", json{{"prompt", " \t\nhello world\r\n "}}, "hello world"},
      {"TrimmedFrontOnly", json{{"prompt", "  hello"}}, "hello"},
      {"BlankIsEmpty", json{{"prompt", " \n\t "}}, ""},
      {"EmptyIsEmpty", json{{"prompt", ""}}, ""},
      {"NumberIsAbsent", json{{"prompt", 7}}, ""},
      {"NullIsAbsent", json{{"prompt", nullptr}}, ""},
      {"MissingIsAbsent", json{{"other", "x"}}, ""},
      {"NotAnObject", json::array({"prompt"}), ""},
  };
  for (const TakeCase& c : cases) {
    SCOPED_TRACE(c.name);
    json arguments = c.arguments;
    std::string read = mcpserve::stringValue(arguments, "prompt");
    EXPECT_EQ(mcpserve::takeStringValue(arguments, "prompt"), c.want);
    EXPECT_EQ(read, c.want) << "reads as stringValue does";
    json untouched = c.arguments;
    if (c.arguments.is_object() && c.arguments.contains("prompt") &&
        c.arguments["prompt"].is_string())
      untouched["prompt"] = "";
    EXPECT_EQ(arguments, untouched) << "only a text member is taken, and left empty";
  }
}

}  // namespace
