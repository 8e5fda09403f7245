/*
 * Checks the JSON form of AgentHome. ToJSON leaves out an empty name, false flags and a zero
 * mtime, and FromJSON reads the written text back to an equal value. A fractional mtime is refused
 * on reading.
 */
#include "workercore/agent_home.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/json/reader.h"

namespace workercore {
namespace {

TEST(AgentHomeEncodeTest, LeavesOutEmptyOptionalMembers) {
  struct Case {
    const char* name;
    AgentHome home;
    const char* want;
  };
  // The members are listed in declaration order: tool, name, path, default, exists, authenticated,
  // mtime. The encoded text follows that same order.
  const Case cases[] = {
      {"Minimal",
       {"codex", "", "/h/.codex", false, false, false, 0},
       R"({"tool":"codex","path":"/h/.codex"})"},
      {"Full",
       {"claude", "default", "/h/.claude", true, true, true, 1712345678},
       R"({"tool":"claude","name":"default","path":"/h/.claude","default":true,"exists":true,)"
       R"("authenticated":true,"mtime":1712345678})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.home.ToJSON(), c.want);
    base::Result<AgentHome> decoded = AgentHome::FromJSON(*base::json::Parse(c.want));
    ASSERT_TRUE(decoded.has_value()) << decoded.error().message();
    EXPECT_EQ(*decoded, c.home);
  }
}

// mtime must be a whole number. 1.5 makes FromJSON fail.
TEST(AgentHomeDecodeTest, RefusesAFractionalMtime) {
  EXPECT_FALSE(AgentHome::FromJSON(*base::json::Parse(R"({"mtime":1.5})")).has_value());
}

}  // namespace
}  // namespace workercore
