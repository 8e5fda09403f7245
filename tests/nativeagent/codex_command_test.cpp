// The Codex app-server command line and its MCP server entry.
#include "nativeagent/codex_command.h"

#include <gtest/gtest.h>
#include <toml++/toml.h>

namespace nativeagent {
namespace {

// With an MCP command given, the result is five fixed words and then one value for `-c`: the key
// `mcp_servers.quorbel=` followed by an inline TOML table.
TEST(CodexCommandTest, DefaultCommandWithTheMCPServerEntry) {
  auto command = codexAppServerCommand({}, {"/opt/quorbel-worker"});
  ASSERT_TRUE(command) << command.error().message();
  ASSERT_EQ(command->size(), 6u);
  EXPECT_EQ(std::vector<std::string>(command->begin(), command->begin() + 5),
            (std::vector<std::string>{"codex", "app-server", "--enable", "code_mode_host", "-c"}));
  const std::string& entry = command->back();
  // rfind from position 0 can only match at the start, so the result is 0 exactly when the entry
  // begins with the key.
  ASSERT_EQ(entry.rfind("mcp_servers.quorbel=", 0), 0u) << entry;
  // The consumer reads it as the value of a TOML key.
  auto parsed = toml::parse("v = " + entry.substr(entry.find('=') + 1));
  const toml::table* server = parsed["v"].as_table();
  ASSERT_NE(server, nullptr);
  // The four keys are args, command, enabled and env_vars; args is empty because the MCP command
  // here is only a program.
  EXPECT_EQ(server->size(), 4u);
  EXPECT_EQ(server->get_as<toml::array>("args")->size(), 0u);
  EXPECT_EQ(server->get_as<std::string>("command")->get(), "/opt/quorbel-worker");
  EXPECT_TRUE(server->get_as<bool>("enabled")->get());
  std::vector<std::string> names;
  for (const toml::node& name : *server->get_as<toml::array>("env_vars"))
    names.push_back(name.value<std::string>().value());
  EXPECT_EQ(names, (std::vector<std::string>{"QUORBEL_HOME", "QUORBEL_PROFILE", "QUORBEL_API_URL",
                                             "QUORBEL_SESSION_ID", "QUORBEL_RUNTIME_SESSION_ID",
                                             "QUORBEL_SESSION_CAPABILITY",
                                             "QUORBEL_RUNTIME_SESSION_CAPABILITY"}));
  // Keys in name order, on one line.
  EXPECT_LT(entry.find("args"), entry.find("command"));
  // The offsets where each key is found in the text give the order in which they were written.
  EXPECT_LT(entry.find("enabled"), entry.find("env_vars"));
  EXPECT_EQ(entry.find('\n'), std::string::npos);
}

TEST(CodexCommandTest, ArgumentsAndAGivenCommand) {
  // A given codex command replaces the default words. The MCP command's first element becomes
  // `command` and the rest become `args`, and the space in the path survives TOML string quoting.
  auto command =
      codexAppServerCommand({"/bin/codex", "app-server"}, {"/opt/quorbel worker", "mcp-serve"});
  ASSERT_TRUE(command);
  EXPECT_EQ((*command)[0], "/bin/codex");
  auto parsed = toml::parse("v = " + command->back().substr(command->back().find('=') + 1));
  EXPECT_EQ(parsed["v"]["args"][0].value<std::string>(), "mcp-serve");
  EXPECT_EQ(parsed["v"]["command"].value<std::string>(), "/opt/quorbel worker");
}

// An empty MCP command leaves the codex command as given, with no `-c` entry added.
TEST(CodexCommandTest, NoMCPCommandNoEntry) {
  auto command = codexAppServerCommand({"x", "y"}, {});
  ASSERT_TRUE(command);
  EXPECT_EQ(*command, (std::vector<std::string>{"x", "y"}));
}

// A 0xff byte cannot occur in UTF-8, and the message shows it escaped inside the quoted path.
TEST(CodexCommandTest, AnEntryThatIsNotUTF8IsRefused) {
  auto command = codexAppServerCommand({}, {"/opt/\xff"});
  ASSERT_FALSE(command);
  EXPECT_EQ(command.error().message(), "encode MCP server entry: \"/opt/\\xff\" is not UTF-8");
}

}  // namespace
}  // namespace nativeagent
