// Argument checking against the catalogue's input schemas.
#include "mcpserve/protocol/validate_arguments.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace {

// One table row: the tool to look up, the raw argument text and the expected message.
struct ValidateCase {
  const char* name;
  const char* tool;
  const char* arguments;
  const char* want;  // Empty: passes.
};

// Builds the block one missing field adds to the message.
std::string missing(const char* field) {
  return std::string(field) +
         "\n  Field required [type=missing, input_value={}, input_type=dict]\n"
         "    For further information visit https://errors.pydantic.dev/2.12/v/missing";
}

// The count reads "1 validation errors", plural even for one.
const std::string kOneMissing =
    "1 validation errors for record_session_user_ruleArguments\n" + missing("rule");
// Blocks are joined by a newline, in the order of the schema's required list.
const std::string kTwoMissing = "2 validation errors for display_work_plan_to_userArguments\n" +
                                missing("one_line_task_summary") + "\n" + missing("plan");

// Rules the rows hold: null counts as present but fails the type, and the last duplicate member is
// the one checked. Escaped member names are decoded before lookup. An integer may be written as
// 10.0 or 1e2, but 1e20 is out of range. An empty text passes actor_role. Unknown members pass,
// and any argument value that is not an object is refused.
const ValidateCase kCases[] = {
    {"OneMissingStillSaysErrors", "record_session_user_rule", "{}", kOneMissing.c_str()},
    {"MissingEvenWithOtherMembers", "record_session_user_rule", R"({"x":1})", kOneMissing.c_str()},
    {"TwoMissingInRequiredOrder", "display_work_plan_to_user", "{}", kTwoMissing.c_str()},
    {"NullCountsAsPresent", "record_session_user_rule", R"({"rule":null})",
     "rule has an invalid type or enum value"},
    {"WholeFloatIsInteger", "list_agent_sessions", R"({"limit":10.0})", ""},
    {"ExponentIsInteger", "list_agent_sessions", R"({"limit":1e2})", ""},
    {"FractionIsNotInteger", "list_agent_sessions", R"({"limit":2.5})",
     "limit has an invalid type or enum value"},
    {"HugeIsNotInteger", "list_agent_sessions", R"({"limit":1e20})",
     "limit has an invalid type or enum value"},
    {"TextIsNotInteger", "list_agent_sessions", R"({"limit":"10"})",
     "limit has an invalid type or enum value"},
    {"NegativeInteger", "list_agent_sessions", R"({"limit":-3})", ""},
    {"BooleanType", "list_agent_sessions", R"({"include_ended":"yes"})",
     "include_ended has an invalid type or enum value"},
    {"EnumOutside", "start_agent_session",
     R"({"worker_id":"w","github_repository":"o/r","actor_role":"boss"})",
     "actor_role has an invalid type or enum value"},
    {"EnumEmptyText", "start_agent_session",
     R"({"worker_id":"w","github_repository":"o/r","actor_role":""})", ""},
    {"EnumMember", "start_agent_session",
     R"({"worker_id":"w","github_repository":"o/r","actor_role":"task_reviewer"})", ""},
    {"AnyOfNull", "call_api", R"({"api_id":"a","inputs":null})", ""},
    {"AnyOfObject", "call_api", R"({"api_id":"a","inputs":{"k":[1]}})", ""},
    {"AnyOfNumberFails", "call_api", R"({"api_id":"a","inputs":5})",
     "inputs has an invalid type or enum value"},
    {"CursorText", "session_history", R"({"cursor":"abc"})", ""},
    {"CursorNumber", "session_history", R"({"cursor":12})", ""},
    {"CursorBooleanFails", "session_history", R"({"cursor":true})",
     "cursor has an invalid type or enum value"},
    {"LastOfDuplicatesIsChecked", "list_agent_sessions", R"({"limit":"x","limit":3})", ""},
    {"LastOfDuplicatesFails", "list_agent_sessions", R"({"limit":3,"limit":"x"})",
     "limit has an invalid type or enum value"},
    {"EscapedNameIsTheName", "record_session_user_rule", R"({"\u0072ule":5})",
     "rule has an invalid type or enum value"},
    {"EscapedNameCountsAsPresent", "record_session_user_rule", R"({"r\u0075le":"x"})", ""},
    {"UnknownMembersPass", "get_workspace", R"({"anything":[1,{"x":null}]})", ""},
    {"ArgumentsList", "get_workspace", "[]", "arguments must be an object"},
    {"ArgumentsText", "get_workspace", R"("x")", "arguments must be an object"},
    {"ArgumentsNull", "get_workspace", "null", "arguments must be an object"},
    {"ArgumentsNumber", "get_workspace", "5", "arguments must be an object"},
};

class ValidateArgumentsTest : public testing::TestWithParam<ValidateCase> {};

TEST_P(ValidateArgumentsTest, Checks) {
  const ValidateCase& c = GetParam();
  auto registry = mcpserve::DefaultRegistry();
  ASSERT_TRUE(registry);
  const mcpserve::ToolDefinition* tool = registry->Lookup(c.tool);
  ASSERT_NE(tool, nullptr);
  // An empty message means the arguments passed.
  base::Error err = mcpserve::validateToolArguments(*tool, c.arguments);
  EXPECT_EQ(err.message(), c.want);
}

// Each row's name becomes its test name, so names must be letters, digits or underscores, as gtest
// requires.
INSTANTIATE_TEST_SUITE_P(Table, ValidateArgumentsTest, testing::ValuesIn(kCases),
                         [](const auto& row) { return std::string(row.param.name); });

// Millions of tiny values fit in one frame; they are refused before they are built.
TEST(ValidateArgumentsTest, ArgumentsWithTooManyElementsAreRefused) {
  auto registry = mcpserve::DefaultRegistry();
  ASSERT_TRUE(registry);
  std::string many = R"({"anything":[)";
  // The loop runs 1,048,577 times; with the closing {} that makes 1,048,578 empty objects in about
  // 3 MB of text.
  for (int i = 0; i <= 1 << 20; ++i) many += "{},";
  many += "{}]}";
  base::Error err = mcpserve::validateToolArguments(*registry->Lookup("get_workspace"), many);
  // The element count, not the byte size, is what gets this refused.
  EXPECT_EQ(err.message(), "json: too many elements");
}

TEST(ValidateArgumentsSchemaTest, BrokenSchemaIsReported) {
  struct Case {
    const char* name;
    const char* schema;
    const char* want;
  } cases[] = {
      {"RequiredNotList", R"({"required":"a"})", "tool schema is invalid"},
      {"PropertyNotObject", R"({"properties":{"a":5}})", "tool schema is invalid"},
      {"TypeNotText", R"({"properties":{"a":{"type":1}}})", "tool schema is invalid"},
      {"UnknownTypeWordMatchesNothing", R"({"properties":{"a":{"type":"decimal"}}})",
       "a has an invalid type or enum value"},
      {"NoTypeMatchesAnything", R"({"properties":{"a":{"title":"A"}}})", ""},
      {"NumericEnumComparesAsNumbers", R"({"properties":{"a":{"enum":[1,2]}}})", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The schema under test is given straight to a tool definition, with no catalogue involved.
    mcpserve::ToolDefinition tool{"t", "", c.schema, ""};
    // Every schema is checked against a = 2.0. It passes the enum [1,2] because enum members
    // compare as numbers.
    EXPECT_EQ(mcpserve::validateToolArguments(tool, R"({"a":2.0})").message(), c.want);
  }
}

// An integer must fit in a signed 64-bit value. 2^63 as an unsigned value and 9.3e18 are past
// INT64_MAX (about 9.223e18), while -9.2e18 is within range.
TEST(ArgumentValueMatchesTest, IntegerRange) {
  mcpserve::argumentProperty integer;
  integer.type = "integer";
  EXPECT_TRUE(mcpserve::argumentValueMatches(nlohmann::json(INT64_MAX), integer));
  EXPECT_TRUE(mcpserve::argumentValueMatches(nlohmann::json(INT64_MIN), integer));
  EXPECT_FALSE(mcpserve::argumentValueMatches(nlohmann::json(9223372036854775808ull), integer));
  EXPECT_FALSE(mcpserve::argumentValueMatches(nlohmann::json(9.3e18), integer));
  EXPECT_TRUE(mcpserve::argumentValueMatches(nlohmann::json(-9.2e18), integer));
}

}  // namespace
