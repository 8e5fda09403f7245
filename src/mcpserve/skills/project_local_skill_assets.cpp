/*
 * Writes the extra files some agent targets need to find a project-local Skill. For "codex" these
 * are a plugin folder with its manifest, a copy of the Skill, and an entry in the marketplace
 * document. For "claude" it is a plugin manifest beside the Skill. For "cursor-agent" it is a
 * rules file that points at the installed Skills. installProjectLocalSkillAssets picks the branch
 * by exact target name, and upsertCodexMarketplaceEntry reads, amends and rewrites the marketplace
 * JSON.
 */
#include "mcpserve/skills/project_local_skill_assets.h"

#include <string>

#include <nlohmann/json.hpp>

#include "base/system/path.h"
#include "mcpserve/backend/tool_arguments.h"
#include "mcpserve/files/guarded_files.h"
#include "mcpserve/runtime/runtime_layout.h"
#include "mcpserve/runtime/runtime_plugin.h"
#include "mcpserve/skills/skill_materialize.h"

namespace mcpserve {
namespace {

using nlohmann::json;

// The text is fixed, with frontmatter marking the rule as always applied. It does not depend on
// the slug, so every Skill install rewrites the same single file.
constexpr std::string_view kCursorRules =
    "---\n"
    "description: Quorbel workspace skills\n"
    "alwaysApply: true\n"
    "---\n"
    "\n"
    "Quorbel workspace skills are installed under `.cursor/skills/quorbel/`.\n"
    "When a task matches an installed skill, read that skill's `SKILL.md` before acting.\n";

// The steps stop at the first failure through TRY. The marketplace entry is written last, so it is
// set only once the manifest and the Skill files it points at are in place.
base::Error installCodexPlugin(const base::Context& ctx, const RuntimeLayout& layout,
                               std::string_view slug, const json& files) {
  std::string plugin = base::JoinPath({layout.workDir(), "plugins", slug});
  TRY(writeJSONFile(base::JoinPath({plugin, ".codex-plugin", "plugin.json"}),
                    codexPluginManifest(slug)));
  // The plugin's copy always carries the default description when it lacks frontmatter.
  TRY(writeSkillFiles(ctx, base::JoinPath({plugin, "skills", slug}), slug, files, ""));
  return upsertCodexMarketplaceEntry(layout.workDir(), slug);
}

// The name and description come from the slug; the version and author are fixed values.
base::Error writeClaudePluginManifest(const RuntimeLayout& layout, std::string_view slug) {
  std::string name(slug);
  return writeJSONFile(base::JoinPath({layout.skillRoot("claude", /*projectLocal=*/true), slug,
                                       ".claude-plugin", "plugin.json"}),
                       json{{"name", name},
                            {"version", "0.1.0"},
                            {"description", "Quorbel skill: " + name},
                            {"author", {{"name", "Quorbel"}}}});
}

}  // namespace

base::Error installProjectLocalSkillAssets(const base::Context& ctx, const RuntimeLayout& layout,
                                           std::string_view target, std::string_view slug,
                                           const json& files) {
  if (target == "codex") return installCodexPlugin(ctx, layout, slug, files);
  if (target == "claude") return writeClaudePluginManifest(layout, slug);
  if (target == "cursor-agent")
    return writeTextFile(
        base::JoinPath({layout.workDir(), ".cursor", "rules", "quorbel-skills.mdc"}), kCursorRules);
  return nullptr;
}

base::Error upsertCodexMarketplaceEntry(std::string_view workDir, std::string_view slug) {
  std::string path = base::JoinPath({workDir, ".agents", "plugins", "marketplace.json"});
  json document = TRY(readJSONObject(path));
  if (textMember(document, "name").empty()) document["name"] = "quorbel";
  // Indexing with [] creates a missing "interface" member as null, which is then replaced with an
  // empty object. A member holding any other non-object value is replaced in the same way.
  if (!document["interface"].is_object()) document["interface"] = json::object();
  if (textMember(document["interface"], "displayName").empty())
    document["interface"]["displayName"] = "Quorbel";
  std::string name(slug);
  json entry{{"name", name},
             {"source", {{"source", "local"}, {"path", "./plugins/" + name}}},
             {"policy", {{"installation", "AVAILABLE"}, {"authentication", "ON_INSTALL"}}},
             {"category", "Productivity"}};
  // A missing "plugins" member appears as null and becomes an empty array. A non-array value is
  // likewise replaced, dropping its content.
  json& plugins = document["plugins"];
  if (!plugins.is_array()) plugins = json::array();
  // The first object entry named by the slug is replaced in place and the document is written at
  // once, so any later entries with the same name stay. Non-object entries are passed over. With
  // no match, the new entry is appended at the end.
  for (json& plugin : plugins) {
    if (plugin.is_object() && plugin.value("name", json()) == name) {
      plugin = std::move(entry);
      return writeJSONFile(path, document);
    }
  }
  plugins.push_back(std::move(entry));
  return writeJSONFile(path, document);
}

}  // namespace mcpserve
