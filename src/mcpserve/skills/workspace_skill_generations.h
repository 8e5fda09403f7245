// Generation folders of a target's Skill cache: one staged per synchronisation, published
// by switching the pointer to it, and old ones collected afterwards. Legacy generations
// (a former real Skill root) are never collected.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/result.h"
#include "mcpserve/skills/skill_bundle.h"
#include "mcpserve/skills/workspace_skill_pointer.h"

namespace base {
class Context;
}

namespace mcpserve {

class RuntimeLayout;

struct atomicWorkspaceSyncGeneration {
  workspaceSkillPointerSnapshot Pointer{};
  std::string Staging{};   // The new generation folder.
  bool Published = false;  // The pointer names it.
};

// A fresh "generation-<n>" folder in the target's generations folder with every source
// materialized into it (SKILL.md frontmatter with the source's description, no
// project-local extras). When a source fails, or the call's context ends, the folder goes
// again, with everything in it, before the failure is returned.
base::Result<atomicWorkspaceSyncGeneration> stageWorkspaceSkillGeneration(
    const base::Context& ctx, const RuntimeLayout& layout, std::string_view target,
    const workspaceSkillPointerSnapshot& pointer, const std::vector<workspaceSkillSource>& sources);

// Switches the target's pointer to the staged generation and marks it published.
base::Error publishWorkspaceSkillGeneration(atomicWorkspaceSyncGeneration& generation);

// The generation the pointer `active` names, absolute and with its links resolved. Fails
// when the pointer cannot be read or fails validateWorkspaceGenerationTarget.
base::Result<std::string> currentWorkspaceGeneration(std::string_view active,
                                                     std::string_view generations);

// Removes, without following links, the "generation-<n>" folders of `generations` beyond
// the three newest by modification time (ties in name order) that are at least 5 minutes
// old at `now` and are not the current one. Stops quietly when the current generation or
// the listing cannot be read; a failed removal is skipped.
void gcWorkspaceSkillGenerations(std::string_view active, std::string_view generations,
                                 std::chrono::system_clock::time_point now);

}  // namespace mcpserve
