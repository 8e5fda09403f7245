// The opencode agent's configuration variable: inherited values merged, the model
// and the shell rule added, one entry left.
#include "velmorrow/opencode/acp/model_environment.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace velmorrow::opencode::acp {
namespace {

using nlohmann::json;

// The prefix carries the '=', so appending a value makes an environment entry, and its length is
// where the value starts.
constexpr const char* kVariable = "OPENCODE_CONFIG_CONTENT=";

struct MergeCase {
  const char* name;
  std::vector<std::string> inherited;  // Values of OPENCODE_CONFIG_CONTENT, in order.
  json want;
};

json shellRule() { return {{"bash", "ask"}}; }

// The cases show the shape: model set to the argument, bash set to "ask" both at top level and
// under agent.build.permission, a text permission moved under "*", a non-object permission such as
// 7 replaced, and for other keys the later inherited value wins.
TEST(ModelEnvironmentTest, MergesInheritedConfigurationWithTheModelAndTheShellRule) {
  const MergeCase cases[] = {
      {"NothingInherited",
       {},
       {{"agent", {{"build", {{"permission", shellRule()}}}}},
        {"model", "p/m"},
        {"permission", shellRule()}}},
      {"EmptyValueIgnored",
       {""},
       {{"agent", {{"build", {{"permission", shellRule()}}}}},
        {"model", "p/m"},
        {"permission", shellRule()}}},
      {"TextPermissionKeptUnderStar",
       {R"({"permission":"allow"})"},
       {{"agent", {{"build", {{"permission", shellRule()}}}}},
        {"model", "p/m"},
        {"permission", {{"*", "allow"}, {"bash", "ask"}}}}},
      {"OtherAgentsAndKeysKept",
       {R"({"agent":{"plan":{"x":1},"build":{"temperature":0,"permission":{"edit":"deny","bash":"allow"}}}})"},
       {{"agent",
         {{"plan", {{"x", 1}}},
          {"build", {{"temperature", 0}, {"permission", {{"edit", "deny"}, {"bash", "ask"}}}}}}},
        {"model", "p/m"},
        {"permission", shellRule()}}},
      {"LaterEntriesWin",
       {R"({"theme":"dark","model":"a/b"})", R"({"theme":"light","permission":7})"},
       {{"agent", {{"build", {{"permission", shellRule()}}}}},
        {"model", "p/m"},
        {"permission", shellRule()},
        {"theme", "light"}}},
  };
  for (const MergeCase& c : cases) {
    SCOPED_TRACE(c.name);
    // PATH and HOME around the inherited entries check that unrelated entries keep their order
    // while every copy of the variable is folded into one entry at the end.
    std::vector<std::string> environment = {"PATH=/bin"};
    for (const std::string& value : c.inherited) environment.push_back(kVariable + value);
    environment.push_back("HOME=/home/u");
    base::Result<std::vector<std::string>> rewritten = modelEnvironment(environment, "p/m");
    ASSERT_TRUE(rewritten.has_value()) << rewritten.error().message();
    ASSERT_EQ(rewritten->size(), 3u);
    EXPECT_EQ((*rewritten)[0], "PATH=/bin");
    EXPECT_EQ((*rewritten)[1], "HOME=/home/u");
    ASSERT_TRUE((*rewritten)[2].starts_with(kVariable));
    std::string value = (*rewritten)[2].substr(std::string_view(kVariable).size());
    EXPECT_EQ(json::parse(value), c.want);
    // The value must equal its own re-dump; nlohmann objects sort keys, so this needs compact
    // output with keys in order.
    EXPECT_EQ(json::parse(value).dump(), value);  // Compact, keys in order.
  }
}

TEST(ModelEnvironmentTest, AValueThatIsNoObjectIsRefused) {
  // Text that is not JSON and JSON that is not an object get the same error.
  for (const char* value : {"null", "[1]", "\"text\"", "7", "{", "not json"}) {
    SCOPED_TRACE(value);
    base::Result<std::vector<std::string>> rewritten =
        modelEnvironment(std::vector<std::string>{std::string(kVariable) + value}, "p/m");
    ASSERT_FALSE(rewritten.has_value());
    EXPECT_EQ(rewritten.error().message(),
              "opencode acp: OPENCODE_CONFIG_CONTENT is not valid JSON");
  }
}

}  // namespace
}  // namespace velmorrow::opencode::acp
