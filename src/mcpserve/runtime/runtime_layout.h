// Where `mcp-serve` puts things for the seven agents it configures: a per-workspace
// runtime folder in the user's cache folder with one target folder per agent, and the
// project-local Skill roots inside the work directory. Paths only: nothing here touches
// a file, apart from resolving the work directory's links for the workspace hash.
#pragma once

#include <string>
#include <string_view>

namespace mcpserve {

// One of "claude", "codex", "cursor-agent", "copilot", "devin", "grok", "opencode",
// compared byte for byte.
bool supportedAgentTarget(std::string_view target);

// The first 16 hexadecimal digits of the SHA-256 of the work directory, made absolute and
// with its links resolved (each step skipped when it fails).
std::string workspaceHash(std::string_view workDir);

// The runtime key as one folder name: each character outside A-Z, a-z, 0-9, ".", "_"
// and "-" (and each byte that is not UTF-8) becomes "-", cut to 96 bytes.
std::string runtimeKeyFolder(std::string_view key);

// The layout of one work directory under one environment. A copy of the values it was
// made from; safe to share between threads.
class RuntimeLayout {
 public:
  // The environment's values, each trimmed.
  struct Settings {
    std::string CacheHome{};   // QUORBEL_CACHE_HOME; "": <home>/.cache/quorbel.
    std::string Profile{};     // QUORBEL_PROFILE; "": "prod".
    std::string RuntimeKey{};  // QUORBEL_RUNTIME_KEY; "": no per-session level.
    std::string Home{};        // HOME; "" when unknown.
    std::string TempDir{};     // TMPDIR; stands in for the home in the cache home.
  };

  // The layout for the environment as it is now.
  static RuntimeLayout FromEnvironment(std::string workDir);
  RuntimeLayout(std::string workDir, Settings settings);

  const std::string& workDir() const { return workDir_; }
  const std::string& profile() const { return profile_; }
  const std::string& home() const { return home_; }
  // R: <cache>/<profile>/workspaces/workspace-<hash>/runtime/<profile>[/sessions/<key>].
  const std::string& runtimeRoot() const { return runtimeRoot_; }

  // T: R/<target>.
  std::string targetRoot(std::string_view target) const;
  // The project-local Skill root (W/.claude/skills/quorbel, ...) when projectLocal and the
  // target is known; otherwise the runtime one: T/plugin/skills for the plugin targets,
  // T/skills for the others.
  std::string skillRoot(std::string_view target, bool projectLocal) const;
  // T, or the project-local Skill root when projectLocal.
  std::string runtimeTargetRoot(std::string_view target, bool projectLocal) const;
  // T/mcp.json, T/opencode.json, ~/.config/devin/config.json or ~/.grok/config.toml (a
  // relative path when the home is unknown).
  std::string mcpConfigPath(std::string_view target) const;
  // T/skill-catalog.md.
  std::string skillCatalogPath(std::string_view target) const;
  // The runtime Skill root's folder joined with ".workspace-skill-generations".
  std::string workspaceSkillGenerationsPath(std::string_view target) const;
  // The runtime plugin's manifest (T/plugin/.codex-plugin/plugin.json for "codex",
  // T/plugin/.claude-plugin/plugin.json for the other plugin targets); "" for none.
  std::string pluginManifestPath(std::string_view target) const;

 private:
  std::string workDir_;
  std::string profile_;
  std::string home_;
  std::string runtimeRoot_;
};

}  // namespace mcpserve
