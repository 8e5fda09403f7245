// The arguments a tool's handler gets: the members its schema declares, parsed; the rest
// never built.
#include "mcpserve/backend/backend.h"

#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace {

using nlohmann::json;

struct ArgumentsCase {
  const char* name;
  std::string text;
  // nullopt marks input expected to fail with "arguments must be an object".
  std::optional<json> want;  // nullopt: refused with "arguments must be an object".
};

const std::vector<std::string> kDeclared = {"query", "tag"};

const ArgumentsCase kArgumentsCases[] = {
    {"Blank", "  ", json::object()},
    {"Null", "null", json::object()},
    {"DeclaredKept", R"({"query":"x","tag":"t"})", json{{"query", "x"}, {"tag", "t"}}},
    {"UndeclaredLeftOut", R"({"query":"x","extra":[{"a":1},{"b":2}],"other":{}})",
     json{{"query", "x"}}},
    {"LastDuplicateCounts", R"({"tag":"a","tag":{"b":[1]}})", json{{"tag", {{"b", {1}}}}}},
    {"EscapedNameDeclared", R"({"\u0071uery":"x"})", json{{"query", "x"}}},
    {"NotAnObject", "[1]", std::nullopt},
    {"Unclosed", R"({"query":"x")", std::nullopt},
    {"BadUndeclaredValue", R"({"query":"x","extra":[tru]})", std::nullopt},
    {"TrailingData", R"({"query":"x"} {})", std::nullopt},
};

class ObjectArgumentsTest : public testing::TestWithParam<ArgumentsCase> {};

TEST_P(ObjectArgumentsTest, DeclaredMembersOnly) {
  const ArgumentsCase& c = GetParam();
  auto got = mcpserve::objectArguments(c.text, kDeclared);
  if (!c.want) {
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(), "arguments must be an object");
    return;
  }
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(*got, *c.want);
}

// Each instance is named after its row, so a failing case shows up by its name.
INSTANTIATE_TEST_SUITE_P(Table, ObjectArgumentsTest, testing::ValuesIn(kArgumentsCases),
                         [](const auto& row) { return std::string(row.param.name); });

// Without a list of declared names, every member of the object is kept.
TEST(ObjectArgumentsWithoutSchemaTest, EveryMemberIsKept) {
  EXPECT_EQ(*mcpserve::objectArguments(R"({"query":"x","extra":[1]})"),
            (json{{"query", "x"}, {"extra", {1}}}));
}

// Names come from the catalogue's schema for each tool, and a tool that is not in the catalogue
// gives nullopt.
TEST(DeclaredArgumentNamesTest, TheCataloguesSchemasNameThem) {
  EXPECT_EQ(mcpserve::declaredArgumentNames("search_apis"),
            (std::vector<std::string>{"query", "tag"}));
  EXPECT_EQ(mcpserve::declaredArgumentNames("get_api_job"),
            (std::vector<std::string>{"api_id", "endpoint_id", "job_id"}));
  EXPECT_EQ(mcpserve::declaredArgumentNames("no_such_tool"), std::nullopt);
}

}  // namespace
