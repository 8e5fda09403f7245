// This server's table in a TOML configuration, rewritten line by line.
#include <string>

#include <gtest/gtest.h>

#include "mcpserve/runtime/mcp_toml.h"
#include "support/files.h"
#include "support/temp_dir.h"

namespace {

// dir_ is declared first, so it exists before path_ is built from it.
class MCPTomlTest : public testing::Test {
 protected:
  testsupport::TempDir dir_;
  std::string path_ = (dir_.path() / "config.toml").string();
};

// The input holds this server's table, its env subtable and a table whose name only starts with
// the same text. The expected output drops both quorbel tables along with their blank lines and
// keeps quorbel-dev with its comment. It also drops the trailing blank lines and appends the new
// table at the end. Env keys come out in key order, with inner quotes escaped.
TEST_F(MCPTomlTest, ReplacesThisServersTablesAndKeepsTheRest) {
  testsupport::WriteFileText(path_,
                             "# my settings\n"
                             "model = \"x\"\n"
                             "\n"
                             "[mcp_servers.quorbel]\n"
                             "command = \"/old\"\n"
                             "\n"
                             "[mcp_servers.quorbel.env]\n"
                             "A = \"1\"\n"
                             "[mcp_servers.quorbel-dev]\n"
                             "# the development server\n"
                             "command = \"/dev\"\n"
                             "\n"
                             "\n");
  ASSERT_EQ(mcpserve::writeMCPToml(path_, "quorbel", "/bin/q", {"mcp-serve"},
                                   {{"QUORBEL_PROFILE", "x"}, {"A", "say \"hi\""}}),
            nullptr);
  EXPECT_EQ(testsupport::ReadFileText(path_),
            "# my settings\n"
            "model = \"x\"\n"
            "\n"
            "[mcp_servers.quorbel-dev]\n"
            "# the development server\n"
            "command = \"/dev\"\n"
            "[mcp_servers.quorbel]\n"
            "command = \"/bin/q\"\n"
            "args = [\"mcp-serve\"]\n"
            "enabled = true\n"
            "env = { A = \"say \\\"hi\\\"\", QUORBEL_PROFILE = \"x\" }\n");
  // The rewritten file is owner-only, mode 0600.
  EXPECT_EQ(testsupport::ModeOf(path_), 0600u);
}

// The parent folder is created when missing. With an empty env map no env line is written at all.
TEST_F(MCPTomlTest, NewFileWithoutEnvironment) {
  std::string path = (dir_.path() / "new" / "config.toml").string();
  ASSERT_EQ(mcpserve::writeMCPToml(path, "quorbel", "/bin/q", {"mcp-serve"}, {}), nullptr);
  EXPECT_EQ(
      testsupport::ReadFileText(path),
      "[mcp_servers.quorbel]\ncommand = \"/bin/q\"\nargs = [\"mcp-serve\"]\nenabled = true\n");
}

// Text that fails to parse as TOML is refused with a parse error and left untouched.
TEST_F(MCPTomlTest, RefusesWhatIsNotTOMLAndLeavesTheFile) {
  testsupport::WriteFileText(path_, "this is = = not toml\n");
  base::Error err = mcpserve::writeMCPToml(path_, "quorbel", "/bin/q", {"mcp-serve"}, {});
  ASSERT_NE(err, nullptr);
  EXPECT_TRUE(err.message().starts_with("parse TOML config " + path_ + ": ")) << err.message();
  EXPECT_EQ(testsupport::ReadFileText(path_), "this is = = not toml\n");

  // The server defined in another form would be defined twice by the appended table.
  testsupport::WriteFileText(path_, "[mcp_servers]\nquorbel = { command = \"/old\" }\n");
  // This text parses, so the failure comes from the write step, as the different message prefix
  // shows.
  err = mcpserve::writeMCPToml(path_, "quorbel", "/bin/q", {"mcp-serve"}, {});
  ASSERT_NE(err, nullptr);
  EXPECT_TRUE(err.message().starts_with("write TOML config " + path_ + ": ")) << err.message();
  // A command holding a control character cannot be written as a TOML string, so the call fails.
  err = mcpserve::writeMCPToml((dir_.path() / "c2.toml").string(), "quorbel", "/bin/\x01q",
                               {"mcp-serve"}, {});
  EXPECT_NE(err, nullptr) << "a command TOML cannot hold";
}

// An empty list gives a bare pair of brackets; items are quoted, joined by a comma and space, and
// a backslash is escaped.
TEST(QuoteStringSliceTest, Forms) {
  EXPECT_EQ(mcpserve::quoteStringSlice({}), "[]");
  EXPECT_EQ(mcpserve::quoteStringSlice({"a", "b\\c"}), R"(["a", "b\\c"])");
}

}  // namespace
