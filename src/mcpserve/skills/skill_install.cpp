// The install_skill tool: one Skill from the backend laid into one agent's Skill root,
// with its catalogue and this server's MCP entry, or its project-local extras.
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/text/url_escape.h"
#include "mcpserve/backend/backend.h"
#include "mcpserve/backend/tool_arguments.h"
#include "mcpserve/runtime/agent_mcp_config.h"
#include "mcpserve/runtime/runtime_layout.h"
#include "mcpserve/skills/skill_catalog.h"
#include "mcpserve/skills/skill_materialize.h"
#include "mcpserve/skills/tool_handlers.h"

namespace mcpserve {
namespace {

using nlohmann::json;

// The Skill's description: its "description", else its "summary", else "".
std::string skillDescription(const json& skill) {
  // An empty description falls back to the summary, the same as a missing one. materializeSkill
  // later puts this text into SKILL.md's frontmatter when the file has none.
  std::string description = textMember(skill, "description");
  return description.empty() ? textMember(skill, "summary") : description;
}

}  // namespace

base::Result<ToolResult> installSkill(BackendHandler& handler, const base::Context& ctx,
                                      const ToolInvocation& call) {
  std::string id = stringValue(call.arguments, "skill_id");
  if (id.empty()) return refusedResult("skill_id is required");
  std::string target = textMember(call.arguments, "target");
  if (target.empty()) target = "claude";
  // Bad arguments are refused as tool results before any backend request is made.
  if (!supportedAgentTarget(target)) return refusedResult("unsupported agent target: " + target);
  bool projectLocal = boolValue(call.arguments, "project_local", false);

  // The id is escaped so it stays one segment of the request path. Escaping can fail, and that
  // ends the call.
  std::string skillPath = "/skills/" + TRY(base::EscapePathSegment(id));
  json skill = TRY(handler.get(ctx, skillPath));
  json filesReply = TRY(handler.get(ctx, skillPath + "/files"));
  std::string slug = textMember(skill, "slug");
  // The id stands in for a missing slug. materializeSkill's slug check still rejects an unsafe
  // value before anything is written.
  if (slug.empty()) slug = id;
  json files = listMember(filesReply, "files");

  // This runs before anything is written, so a Skill without a SKILL.md leaves no folder behind.
  TRY(checkSkillHasSkillFile(slug, files));

  RuntimeLayout layout = RuntimeLayout::FromEnvironment(handler.workDir());
  std::string folder = TRY(
      materializeSkill(ctx, layout, target, slug, files, skillDescription(skill), projectLocal));
  std::vector<std::string> skipped;
  // A project-local install skips rebuilding the catalogue and installing the MCP entry. Skill
  // folders that the catalogue skipped come back as a warning, not a failure.
  if (!projectLocal) {
    skipped = TRY(rebuildSkillCatalog(layout, target));
    TRY(installMCP(layout, target));
  }
  // "files" counts every list entry, including non-object entries that writeSkillFiles skipped.
  json result{{"installed", slug}, {"path", folder}, {"files", files.size()}, {"target", target}};
  if (!skipped.empty()) result["warning"] = skippedSkillFoldersWarning(skipped);
  return ToolResult::Value(std::move(result));
}

}  // namespace mcpserve
