// This server's entry written into each agent's configuration, the runtime plugin and its
// Skill cache pointer, on real files in a temporary home and cache.
#include <filesystem>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "mcpserve/runtime/agent_mcp_config.h"
#include "mcpserve/runtime/mcp_entry.h"
#include "mcpserve/runtime/runtime_layout.h"
#include "mcpserve/runtime/runtime_plugin.h"
#include "support/files.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace {

using nlohmann::json;
namespace fs = std::filesystem;

// Each test gets one temporary folder split into work, cache and home, and the two identity
// variables are unset so the host's own values cannot appear in the written entries.
class AgentMCPConfigTest : public testing::Test {
 protected:
  void SetUp() override {
    env_.Set("QUORBEL_SESSION_ID", std::nullopt).Set("QUORBEL_AGENT_ID", std::nullopt);
  }
  // An empty profile gives the prod names: server key quorbel and no QUORBEL_PROFILE in env.
  // Passing "dev" changes the key to quorbel-dev and adds the profile to env, as the second test
  // shows.
  mcpserve::RuntimeLayout layout(const std::string& profile = "") {
    return mcpserve::RuntimeLayout(
        (dir_.path() / "work").string(),
        {.CacheHome = (dir_.path() / "cache").string(), .Profile = profile, .Home = home()});
  }
  std::string home() { return (dir_.path() / "home").string(); }
  // A missing file reads as the text null, so a comparison against an expected document fails as a
  // plain mismatch instead of a parse exception.
  static json readJSON(const std::string& path) {
    return json::parse(testsupport::ReadFileText(path).value_or("null"));
  }
  // The expected server entry is the command from mcpCommand plus the single argument mcp-serve.
  // The env member is added only when one is passed, matching the rule that a prod install with no
  // identities writes no env at all.
  static json entry(json env = nullptr) {
    json server{{"command", mcpserve::mcpCommand().first}, {"args", {"mcp-serve"}}};
    if (!env.is_null()) server["env"] = env;
    return server;
  }

  testsupport::ScopedEnv env_;
  testsupport::TempDir dir_;
};

// A plain install writes the same document to the returned config path and to the plugin's
// .mcp.json. It also creates the plugin manifest and the runtime Skill root, writes an installed
// marker naming profile and target, and uses owner-only modes: 0600 for the file, 0700 for the
// target folder.
TEST_F(AgentMCPConfigTest, ProdEntryWithoutIdentities) {
  auto layout = this->layout();
  auto written = mcpserve::installMCP(layout, "claude");
  ASSERT_TRUE(written) << written.error().message();
  EXPECT_EQ(*written, layout.mcpConfigPath("claude"));
  json document{{"mcpServers", {{"quorbel", entry()}}}};
  EXPECT_EQ(readJSON(*written), document) << "no env member";
  EXPECT_EQ(readJSON(layout.targetRoot("claude") + "/plugin/.mcp.json"), document);
  EXPECT_EQ(readJSON(layout.pluginManifestPath("claude"))["name"], "quorbel-workspace");
  EXPECT_TRUE(fs::is_directory(layout.skillRoot("claude", false)));
  EXPECT_EQ(testsupport::ReadFileText(layout.targetRoot("claude") + "/installed"),
            "quorbel (prod) runtime ready for claude\n");
  EXPECT_EQ(testsupport::ModeOf(*written), 0600u);
  EXPECT_EQ(testsupport::ModeOf(layout.targetRoot("claude")), 0700u);
}

TEST_F(AgentMCPConfigTest, ProfileAndIdentitiesOnlyWhereTheFileIsTheSessions) {
  // The session ID has surrounding spaces, and the expected entry holds it trimmed. Each identity
  // appears under both its plain name and its RUNTIME name, because codex's file lives in the
  // runtime folder of this session.
  env_.Set("QUORBEL_SESSION_ID", " s1 ").Set("QUORBEL_AGENT_ID", "a1");
  auto layout = this->layout("dev");
  ASSERT_TRUE(mcpserve::installMCP(layout, "codex"));
  EXPECT_EQ(readJSON(layout.mcpConfigPath("codex"))["mcpServers"]["quorbel-dev"],
            entry({{"QUORBEL_PROFILE", "dev"},
                   {"QUORBEL_SESSION_ID", "s1"},
                   {"QUORBEL_RUNTIME_SESSION_ID", "s1"},
                   {"QUORBEL_AGENT_ID", "a1"},
                   {"QUORBEL_RUNTIME_AGENT_ID", "a1"}}));
  EXPECT_EQ(readJSON(layout.pluginManifestPath("codex"))["interface"]["defaultPrompt"],
            json::array({"Use quorbel-workspace."}));

  // devin's config lives under the home folder rather than the runtime folder, so its entry
  // carries only the profile, never the identities, plus transport stdio. With no skill catalogue
  // present, agent-config.json gets an empty instruction list.
  ASSERT_TRUE(mcpserve::installMCP(layout, "devin"));
  json devin = entry({{"QUORBEL_PROFILE", "dev"}});
  devin["transport"] = "stdio";
  EXPECT_EQ(readJSON(home() + "/.config/devin/config.json"),
            (json{{"mcpServers", {{"quorbel-dev", devin}}}}));
  EXPECT_EQ(readJSON(layout.targetRoot("devin") + "/agent-config.json"),
            (json{{"system_instructions", json::array()}}));

  // grok is written as TOML under home. The check looks for an inline env table holding just the
  // profile and confirms the session ID text is absent from the whole file.
  ASSERT_TRUE(mcpserve::installMCP(layout, "grok"));
  std::string toml = testsupport::ReadFileText(home() + "/.grok/config.toml").value_or("");
  EXPECT_NE(toml.find("env = { QUORBEL_PROFILE = \"dev\" }\n"), std::string::npos) << toml;
  EXPECT_EQ(toml.find("s1"), std::string::npos);
}

// An existing devin config with its own key and another server is merged: both survive next to the
// new entry.
TEST_F(AgentMCPConfigTest, OtherServersKeptAndOpenCodeReplacedWhole) {
  auto layout = this->layout();
  fs::create_directories(home() + "/.config/devin");
  testsupport::WriteFileText(home() + "/.config/devin/config.json",
                             R"({"theme":"dark","mcpServers":{"other":{"command":"o"}}})");
  ASSERT_TRUE(mcpserve::installMCP(layout, "devin"));
  json devin = readJSON(home() + "/.config/devin/config.json");
  EXPECT_EQ(devin["theme"], "dark");
  EXPECT_EQ(devin["mcpServers"]["other"], (json{{"command", "o"}}));

  // OpenCode's file is replaced whole: the old key disappears and only the schema and mcp members
  // remain, with command and argument joined in one list.
  fs::create_directories(layout.targetRoot("opencode"));
  testsupport::WriteFileText(layout.mcpConfigPath("opencode"), R"({"old":true})");
  ASSERT_TRUE(mcpserve::installMCP(layout, "opencode"));
  EXPECT_EQ(readJSON(layout.mcpConfigPath("opencode")),
            (json{{"$schema", "https://opencode.ai/config.json"},
                  {"mcp",
                   {{"quorbel",
                     {{"type", "local"},
                      {"command", {mcpserve::mcpCommand().first, "mcp-serve"}},
                      {"enabled", true}}}}}}));
}

// The catalogue file's whole text becomes the single element of system_instructions.
TEST_F(AgentMCPConfigTest, DevinInstructionsFromTheCatalogue) {
  auto layout = this->layout();
  fs::create_directories(layout.targetRoot("devin"));
  testsupport::WriteFileText(layout.skillCatalogPath("devin"), "# Skills\n- a\n");
  ASSERT_TRUE(mcpserve::installMCP(layout, "devin"));
  EXPECT_EQ(readJSON(layout.targetRoot("devin") + "/agent-config.json"),
            (json{{"system_instructions", {"# Skills\n- a\n"}}}));
}

// null, an array and a string each count as a malformed mcpServers. The install fails with the
// parse error, and the file is left byte for byte as it was.
TEST_F(AgentMCPConfigTest, MCPServersThatIsNotAnObjectLeavesTheFile) {
  auto layout = this->layout();
  fs::create_directories(layout.targetRoot("copilot"));
  for (const char* servers : {"null", "[]", "\"x\""}) {
    SCOPED_TRACE(servers);
    std::string text = std::string(R"({"mcpServers":)") + servers + "}";
    testsupport::WriteFileText(layout.mcpConfigPath("copilot"), text);
    auto written = mcpserve::installMCP(layout, "copilot");
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error().message(), "parse JSON config " + layout.mcpConfigPath("copilot") +
                                             ": mcpServers must be an object");
    EXPECT_EQ(testsupport::ReadFileText(layout.mcpConfigPath("copilot")), text);
  }
}

// A target name containing a path step is refused. grok needs the home folder for its config, so a
// layout built without Home fails with a clear message instead of writing somewhere else.
TEST_F(AgentMCPConfigTest, RefusedTargetsAndHomes) {
  EXPECT_FALSE(mcpserve::installMCP(layout(), "../claude"));
  auto homeless = mcpserve::RuntimeLayout((dir_.path() / "work").string(),
                                          {.CacheHome = (dir_.path() / "cache").string()});
  auto grok = mcpserve::installMCP(homeless, "grok");
  ASSERT_FALSE(grok);
  EXPECT_EQ(grok.error().message(), "home folder is unknown");
}

// The runtime Skill root is made a symlink, and ensureRuntimePlugin is asked to check where it
// points. The generations folder holds g1, and a sibling folder under the cache lies outside it.
class SkillCachePointerTest : public AgentMCPConfigTest {
 protected:
  void SetUp() override {
    AgentMCPConfigTest::SetUp();
    fs::create_directories(generations_ / "g1");
    fs::create_directories(dir_.path() / "cache" / "elsewhere");
  }
  // Puts the runtime Skill root as a link to `target` and checks the plugin.
  base::Error pointAt(const std::string& target) {
    // The old link is removed first because create_symlink fails on an existing path. Creating the
    // parents lets the first call work before anything exists.
    fs::create_directories(fs::path(root_).parent_path());
    fs::remove(root_);
    fs::create_symlink(target, root_);
    return mcpserve::ensureRuntimePlugin(layout_, "claude");
  }

  // Members initialise in declaration order, so layout_ must precede root_ and generations_, which
  // are derived from it. layout() reads dir_, which the base fixture has already constructed.
  mcpserve::RuntimeLayout layout_ = layout();
  std::string root_ = layout_.skillRoot("claude", false);
  fs::path generations_ = layout_.workspaceSkillGenerationsPath("claude");
};

TEST_F(SkillCachePointerTest, Checks) {
  // A relative target resolves from the link's own folder. The generations folder is a sibling of
  // the Skill root, so this names g1 inside it.
  EXPECT_EQ(pointAt(".workspace-skill-generations/g1"), nullptr) << "relative, inside";
  EXPECT_EQ(pointAt((generations_ / "g1").string()), nullptr) << "absolute, inside";
  EXPECT_EQ(pointAt(generations_.string()), nullptr) << "the generations folder itself";
  // The link resolves to a real folder, but it lies outside the generations folder, so it is
  // refused with the link's path in the message.
  base::Error sibling = pointAt((dir_.path() / "cache" / "elsewhere").string());
  ASSERT_NE(sibling, nullptr);
  EXPECT_EQ(sibling.message(), "Skill cache pointer leaves Quorbel generations: " + root_);
  // For a missing target the message has a fixed prefix, then the link path, then the underlying
  // error text after ": ".
  base::Error dangling = pointAt(".workspace-skill-generations/gone");
  ASSERT_NE(dangling, nullptr);
  EXPECT_TRUE(dangling.message().starts_with("Skill cache pointer is dangling: " + root_ + ": "))
      << dangling.message();
  // The target exists but is a file, which is its own error.
  testsupport::WriteFileText(generations_ / "file", "x");
  base::Error file = pointAt(".workspace-skill-generations/file");
  ASSERT_NE(file, nullptr);
  EXPECT_EQ(file.message(), "Skill cache pointer does not target a directory: " + root_);
  // mustReadlink returns the raw link text even after validation failed. It returns an empty
  // string for a path that is not a link.
  EXPECT_EQ(mcpserve::mustReadlink(root_), ".workspace-skill-generations/file");
  EXPECT_EQ(mcpserve::mustReadlink(generations_.string()), "") << "not a link";

  // A regular file standing where the Skill root should be is reported before any link check.
  fs::remove(root_);
  testsupport::WriteFileText(root_, "x");
  base::Error notFolder = mcpserve::ensureRuntimePlugin(layout_, "claude");
  ASSERT_NE(notFolder, nullptr);
  EXPECT_EQ(notFolder.message(), "runtime Skill root is not a directory: " + root_);
}

}  // namespace
