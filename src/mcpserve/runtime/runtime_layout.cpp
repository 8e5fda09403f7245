/*
 * Builds every path for the supported agent targets from one work directory and one environment.
 * The constructor fixes the runtime root once, from the cache home, the profile, the workspace
 * hash and an optional runtime key. The per-target methods join onto that root, consulting
 * kTargets for whether a target is a plugin target and where its project-local Skill root lies.
 * Only workspaceHash touches the file system, to resolve links.
 */
#include "mcpserve/runtime/runtime_layout.h"

#include <filesystem>
#include <system_error>

#include "base/system/hash.h"
#include "base/system/path.h"
#include "base/text/strings.h"
#include "mcpserve/backend/identity.h"

namespace mcpserve {
namespace {

// Byte cap on the runtime key's folder name. By the time it applies the name is all ASCII, so the
// cut never splits a character.
constexpr std::size_t kRuntimeKeyLimit = 96;

struct agentTarget {
  std::string_view name;
  bool plugin;                     // Its runtime Skill root lies in T/plugin.
  std::string_view projectSkills;  // The project-local Skill root below W.
};

// findTarget compares names byte for byte, so "Claude" is not a known target.
constexpr agentTarget kTargets[] = {
    {"claude", true, ".claude/skills/quorbel"},
    {"codex", true, ".codex/skills/quorbel"},
    {"cursor-agent", true, ".cursor/skills/quorbel"},
    {"copilot", true, ".github/skills/quorbel"},
    {"devin", false, ".devin/skills"},
    {"grok", true, ".grok/skills/quorbel"},
    {"opencode", false, ".opencode/skills"},
};

const agentTarget* findTarget(std::string_view name) {
  for (const agentTarget& target : kTargets)
    if (target.name == name) return &target;
  return nullptr;
}

bool pluginTarget(std::string_view name) {
  const agentTarget* target = findTarget(name);
  return target != nullptr && target->plugin;
}

// The length of the UTF-8 character at text[i], or 1 for a byte that does not start one.
std::size_t characterLength(std::string_view text, std::size_t i) {
  auto lead = static_cast<unsigned char>(text[i]);
  // Classifies by the lead byte: 0xf0 and up as four bytes, 0xe0 and up as three, 0xc0 and up as
  // two. ASCII and continuation bytes count as one.
  std::size_t length = lead >= 0xf0 ? 4 : lead >= 0xe0 ? 3 : lead >= 0xc0 ? 2 : 1;
  // A sequence cut off by the end of the text is consumed one byte at a time, and each of those
  // bytes later becomes "-".
  if (length == 1 || i + length > text.size()) return 1;
  std::string_view character = text.substr(i, length);
  // If DropInvalidUTF8 returns fewer bytes, the sequence is malformed, so only its lead byte is
  // consumed.
  return base::DropInvalidUTF8(character).size() == length ? length : 1;
}

bool keyCharacterKept(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
         c == '_' || c == '-';
}

}  // namespace

bool supportedAgentTarget(std::string_view target) { return findTarget(target) != nullptr; }

std::string workspaceHash(std::string_view workDir) {
  std::string path(workDir);
  // When a step fails, the path from the step before is kept. A missing directory therefore still
  // hashes, by its absolute form rather than its resolved one.
  if (auto absolute = base::AbsolutePath(workDir)) path = *absolute;
  std::error_code ec;
  std::filesystem::path resolved = std::filesystem::canonical(path, ec);
  if (!ec) path = resolved.string();
  return base::SHA256Hex(path).substr(0, 16);
}

std::string runtimeKeyFolder(std::string_view key) {
  std::string folder;
  for (std::size_t i = 0; i < key.size();) {
    std::size_t length = characterLength(key, i);
    // A whole multibyte character becomes a single "-", so "build/42 é" gives "build-42--".
    folder += length == 1 && keyCharacterKept(key[i]) ? key[i] : '-';
    i += length;
  }
  if (folder.size() > kRuntimeKeyLimit) folder.resize(kRuntimeKeyLimit);
  return folder;
}

RuntimeLayout RuntimeLayout::FromEnvironment(std::string workDir) {
  return RuntimeLayout(
      std::move(workDir),
      Settings{trimmedEnvironment("QUORBEL_CACHE_HOME"), trimmedEnvironment("QUORBEL_PROFILE"),
               trimmedEnvironment("QUORBEL_RUNTIME_KEY"), trimmedEnvironment("HOME"),
               trimmedEnvironment("TMPDIR")});
}

RuntimeLayout::RuntimeLayout(std::string workDir, Settings settings)
    : workDir_(std::move(workDir)),
      profile_(settings.Profile.empty() ? "prod" : settings.Profile),
      home_(settings.Home) {
  std::string cache = settings.CacheHome;
  if (cache.empty()) {
    // The cache home falls back in order: QUORBEL_CACHE_HOME, then <home>/.cache/quorbel, then
    // TMPDIR/.cache/quorbel, then /tmp/.cache/quorbel.
    std::string base = !home_.empty()              ? home_
                       : !settings.TempDir.empty() ? settings.TempDir
                                                   : "/tmp";
    cache = base::JoinPath({base, ".cache", "quorbel"});
  }
  // The profile appears twice, once above the workspace folder and once below runtime. For
  // example, "prod" gives <cache>/prod/workspaces/workspace-<hash>/runtime/prod.
  runtimeRoot_ = base::JoinPath(
      {cache, profile_, "workspaces", "workspace-" + workspaceHash(workDir_), "runtime", profile_});
  // A runtime key gives each session its own folder under the runtime root, named through
  // runtimeKeyFolder.
  if (!settings.RuntimeKey.empty())
    runtimeRoot_ =
        base::JoinPath({runtimeRoot_, "sessions", runtimeKeyFolder(settings.RuntimeKey)});
}

std::string RuntimeLayout::targetRoot(std::string_view target) const {
  return base::JoinPath({runtimeRoot_, target});
}

std::string RuntimeLayout::skillRoot(std::string_view target, bool projectLocal) const {
  const agentTarget* known = findTarget(target);
  // An unknown target asked for project-local falls through to the runtime Skill root.
  if (projectLocal && known != nullptr) return base::JoinPath({workDir_, known->projectSkills});
  if (pluginTarget(target)) return base::JoinPath({targetRoot(target), "plugin", "skills"});
  return base::JoinPath({targetRoot(target), "skills"});
}

std::string RuntimeLayout::runtimeTargetRoot(std::string_view target, bool projectLocal) const {
  // Because projectLocal is passed on, an unknown target gets its runtime Skill root here rather
  // than T.
  if (projectLocal) return skillRoot(target, projectLocal);
  return targetRoot(target);
}

std::string RuntimeLayout::mcpConfigPath(std::string_view target) const {
  // devin and grok keep their config under the user's home, not the runtime folder. An empty home
  // leaves a relative path such as .grok/config.toml.
  if (target == "devin") return base::JoinPath({home_, ".config", "devin", "config.json"});
  if (target == "grok") return base::JoinPath({home_, ".grok", "config.toml"});
  if (target == "opencode") return base::JoinPath({targetRoot(target), "opencode.json"});
  return base::JoinPath({targetRoot(target), "mcp.json"});
}

std::string RuntimeLayout::skillCatalogPath(std::string_view target) const {
  return base::JoinPath({targetRoot(target), "skill-catalog.md"});
}

std::string RuntimeLayout::workspaceSkillGenerationsPath(std::string_view target) const {
  // The generations folder sits beside the runtime Skill root:
  // T/plugin/.workspace-skill-generations for plugin targets, T/.workspace-skill-generations for
  // the others.
  return base::JoinPath({base::DirPath(skillRoot(target, false)), ".workspace-skill-generations"});
}

std::string RuntimeLayout::pluginManifestPath(std::string_view target) const {
  if (!pluginTarget(target)) return "";
  // Every plugin target other than codex uses the .claude-plugin folder.
  const char* folder = target == "codex" ? ".codex-plugin" : ".claude-plugin";
  return base::JoinPath({targetRoot(target), "plugin", folder, "plugin.json"});
}

}  // namespace mcpserve
