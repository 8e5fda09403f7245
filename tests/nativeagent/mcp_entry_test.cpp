#include "nativeagent/mcp_entry.h"

#include <gtest/gtest.h>

namespace nativeagent {
namespace {

TEST(MCPEntryTest, ArgsBeforeCommand) {
  EXPECT_EQ(
      claudeMCPConfig({"/usr/bin/quorbel-worker-next", "mcp-serve"}),
      R"({"mcpServers":{"quorbel":{"args":["mcp-serve"],"command":"/usr/bin/quorbel-worker-next"}}})");
  EXPECT_EQ(claudeMCPConfig({"/w&<>"}),
            R"({"mcpServers":{"quorbel":{"args":[],"command":"/w\u0026\u003c\u003e"}}})");
}

}  // namespace
}  // namespace nativeagent
