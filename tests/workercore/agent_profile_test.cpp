/*
 * Checks the JSON form of AgentProfile. Unlike AgentHome, every member is written even when it is
 * empty, and each written text reads back to an equal profile. Members that are not text, and
 * input that is not an object, are refused.
 */
#include "workercore/agent_profile.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/json/reader.h"

namespace workercore {
namespace {

TEST(AgentProfileJSONTest, WritesEveryMemberAndReadsItBack) {
  struct Case {
    const char* name;
    AgentProfile profile;
    const char* want;
  };
  // Even the empty profile writes all five members, in declaration order.
  const Case cases[] = {
      {"Empty", {}, R"({"id":"","worker_id":"","tool":"","name":"","home_path":""})"},
      {"Full",
       {"p1", "w1", "codex", "Work", "/h/.codex-work"},
       R"({"id":"p1","worker_id":"w1","tool":"codex","name":"Work","home_path":"/h/.codex-work"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.profile.ToJSON(), c.want);
    base::Result<AgentProfile> decoded = AgentProfile::FromJSON(*base::json::Parse(c.want));
    ASSERT_TRUE(decoded.has_value()) << decoded.error().message();
    EXPECT_EQ(*decoded, c.profile);
  }
}

// A number where text is wanted fails, and so does an array in place of an object.
TEST(AgentProfileJSONTest, RefusesNonTextMembers) {
  EXPECT_FALSE(AgentProfile::FromJSON(*base::json::Parse(R"({"id":1})")).has_value());
  EXPECT_FALSE(AgentProfile::FromJSON(*base::json::Parse(R"([])")).has_value());
}

}  // namespace
}  // namespace workercore
