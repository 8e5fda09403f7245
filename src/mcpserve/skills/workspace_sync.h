// The sync_workspace tool: the Skill roots of all seven agent targets made to hold exactly
// the Skills the service resolves for the workspace, as one transaction under the
// runtime folder's lock. The default mode publishes a new generation per target behind
// its Skill cache pointer and re-registers this server in every agent's configuration;
// a failure puts back what it changed and leaves a failure marker. The project-local mode
// is workspace_sync_project_local.h.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/error.h"
#include "base/result.h"
#include "mcpserve/skills/skill_bundle.h"

namespace base {
class Clock;
class Context;
}  // namespace base

namespace mcpserve {

class RuntimeLayout;

// The targets in the order every synchronisation step goes through them.
inline constexpr std::string_view kWorkspaceSyncTargets[] = {
    "claude", "codex", "cursor-agent", "copilot", "devin", "grok", "opencode"};

// The default mode once the lock is held and the sources are known: begin (pointers
// prepared, files snapshotted), stage a generation per target, write the failure marker,
// publish the generations, write the "skills" setting, rebuild each catalogue and MCP
// entry, clear the failure marker, and collect old generations. So a process killed after
// the first switch leaves the marker, and the next synchronisation repairs what it left;
// each catalogue is narrowed to the Skills of both generations before its pointer
// switches, so it never names a Skill missing on disk. Gives the failures of the Skill
// folders a catalogue left out (rebuildSkillCatalogAtRoot). A begin failure is returned
// as it is; a later one, the call's context ending included (it is heeded while staging,
// before the first switch and once all is written), rolls back and reads "workspace Skill
// synchronization failed: <cause>", with "(rollback failed: ...)" or "(failure marker
// failed: ...)" when those went wrong too. Either way the failure marker is written.
base::Result<std::vector<std::string>> syncWorkspaceGenerated(
    const base::Context& ctx, const RuntimeLayout& layout, base::Clock& clock,
    const std::vector<workspaceSkillSource>& sources);

// The tool's result: "installed_skills" (the sources' slugs), "scope_role_ids",
// "resolution_error" and, when some Skills could not be read, "warning" naming them (the
// tool adds further lines to it: Skill folders a catalogue left out, entries a recovery
// kept as the user changed them).
nlohmann::json workspaceSyncResult(const nlohmann::json& resolution,
                                   const std::vector<workspaceSkillSource>& sources,
                                   const std::vector<std::string>& unreadable);

}  // namespace mcpserve
