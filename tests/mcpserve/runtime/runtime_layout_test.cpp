// The runtime layout: the runtime folder per workspace, profile and runtime key, and each
// target's Skill roots and configuration files.
#include <string>

#include <gtest/gtest.h>

#include "base/system/hash.h"
#include "mcpserve/runtime/runtime_layout.h"

namespace {

using mcpserve::RuntimeLayout;

// A fixed work directory keeps the hashed workspace key the same on every run.
constexpr const char* kWorkDir = "/work/project";

RuntimeLayout layoutWith(RuntimeLayout::Settings settings) {
  return RuntimeLayout(kWorkDir, std::move(settings));
}

// The key is rebuilt here with the same rule, so expected paths need no literal hash.
std::string hashed() { return base::SHA256Hex(kWorkDir).substr(0, 16); }

// Without CacheHome the root is Home/.cache/quorbel, while a given CacheHome is used as is. The
// profile appears twice, under the cache root and under runtime. Without Home, TempDir takes its
// place, and with neither the path starts at /tmp. A runtime key adds a sessions folder with the
// key made folder-safe.
TEST(RuntimeLayoutTest, RuntimeFolder) {
  EXPECT_EQ(layoutWith({.Home = "/home/u"}).runtimeRoot(),
            "/home/u/.cache/quorbel/prod/workspaces/workspace-" + hashed() + "/runtime/prod");
  EXPECT_EQ(layoutWith({.CacheHome = "/c", .Profile = "dev", .Home = "/home/u"}).runtimeRoot(),
            "/c/dev/workspaces/workspace-" + hashed() + "/runtime/dev");
  EXPECT_EQ(layoutWith({.TempDir = "/tmp/t"}).runtimeRoot(),
            "/tmp/t/.cache/quorbel/prod/workspaces/workspace-" + hashed() + "/runtime/prod")
      << "no home";
  EXPECT_TRUE(layoutWith({}).runtimeRoot().starts_with("/tmp/.cache/quorbel/"));
  EXPECT_EQ(layoutWith({.CacheHome = "/c", .RuntimeKey = "a b/c"}).runtimeRoot(),
            "/c/prod/workspaces/workspace-" + hashed() + "/runtime/prod/sessions/a-b-c");
}

TEST(RuntimeLayoutTest, RuntimeKeyFolder) {
  // Characters outside letters, digits, dot, underscore and dash become dashes, and the result is
  // capped at 96 characters. The 200-character key shows the cap.
  EXPECT_EQ(mcpserve::runtimeKeyFolder("a b/c"), "a-b-c");
  EXPECT_EQ(mcpserve::runtimeKeyFolder(std::string(200, 'k')), std::string(96, 'k'));
  EXPECT_EQ(mcpserve::runtimeKeyFolder("Az09._-"), "Az09._-");
  EXPECT_EQ(mcpserve::runtimeKeyFolder("\xc3\xa9t\xe9"), "-t-")
      << "one per character, one per stray byte";
}

// Most targets keep runtime skills under a plugin folder with a manifest: codex has its own
// manifest folder, and the rest share the claude-plugin one. devin and opencode keep skills
// directly in the target folder and have no manifest, which the empty string stands for. devin and
// grok keep their config under home.
TEST(RuntimeLayoutTest, TargetPlaces) {
  RuntimeLayout layout = layoutWith({.CacheHome = "/c", .Home = "/home/u"});
  std::string r = layout.runtimeRoot();
  struct Case {
    const char* target;
    std::string projectSkills, runtimeSkills, config, manifest;
  } cases[] = {
      {"claude", "/work/project/.claude/skills/quorbel", r + "/claude/plugin/skills",
       r + "/claude/mcp.json", r + "/claude/plugin/.claude-plugin/plugin.json"},
      {"codex", "/work/project/.codex/skills/quorbel", r + "/codex/plugin/skills",
       r + "/codex/mcp.json", r + "/codex/plugin/.codex-plugin/plugin.json"},
      {"cursor-agent", "/work/project/.cursor/skills/quorbel", r + "/cursor-agent/plugin/skills",
       r + "/cursor-agent/mcp.json", r + "/cursor-agent/plugin/.claude-plugin/plugin.json"},
      {"copilot", "/work/project/.github/skills/quorbel", r + "/copilot/plugin/skills",
       r + "/copilot/mcp.json", r + "/copilot/plugin/.claude-plugin/plugin.json"},
      {"devin", "/work/project/.devin/skills", r + "/devin/skills",
       "/home/u/.config/devin/config.json", ""},
      {"grok", "/work/project/.grok/skills/quorbel", r + "/grok/plugin/skills",
       "/home/u/.grok/config.toml", r + "/grok/plugin/.claude-plugin/plugin.json"},
      {"opencode", "/work/project/.opencode/skills", r + "/opencode/skills",
       r + "/opencode/opencode.json", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    EXPECT_TRUE(mcpserve::supportedAgentTarget(c.target));
    EXPECT_EQ(layout.skillRoot(c.target, true), c.projectSkills);
    EXPECT_EQ(layout.skillRoot(c.target, false), c.runtimeSkills);
    EXPECT_EQ(layout.runtimeTargetRoot(c.target, false), r + "/" + c.target);
    EXPECT_EQ(layout.runtimeTargetRoot(c.target, true), c.projectSkills);
    EXPECT_EQ(layout.mcpConfigPath(c.target), c.config);
    EXPECT_EQ(layout.pluginManifestPath(c.target), c.manifest);
    EXPECT_EQ(layout.skillCatalogPath(c.target), r + "/" + c.target + "/skill-catalog.md");
    // The generations folder always sits beside the runtime skills folder, in that folder's
    // parent.
    EXPECT_EQ(
        layout.workspaceSkillGenerationsPath(c.target),
        c.runtimeSkills.substr(0, c.runtimeSkills.rfind('/')) + "/.workspace-skill-generations");
  }
  // Target names are matched case-sensitively. An unknown target still gets a path under the
  // runtime root, even when the project location is asked for.
  EXPECT_FALSE(mcpserve::supportedAgentTarget("Claude"));
  EXPECT_EQ(layout.skillRoot("other", true), r + "/other/skills");
  // With no home and no cache settings, grok's home-based config path comes out relative.
  EXPECT_EQ(layoutWith({}).mcpConfigPath("grok"), ".grok/config.toml") << "no home: relative";
}

}  // namespace
