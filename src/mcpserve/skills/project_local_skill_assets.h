// What some agents need beside a project-local Skill before they find it: a per-Skill
// Codex plugin and its marketplace entry, a Claude plugin manifest, a Cursor rules file.
#pragma once

#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "base/error.h"

namespace base {
class Context;
}

namespace mcpserve {

class RuntimeLayout;

// For "codex": W/plugins/<slug> with its manifest and a second copy of the Skill's files
// (SKILL.md with the default description), then the marketplace entry. For "claude":
// <project-local Skill root>/<slug>/.claude-plugin/plugin.json. For "cursor-agent":
// W/.cursor/rules/quorbel-skills.mdc. Other targets get nothing. Fails with the first
// writer's failure or writeSkillFiles'; files written before it stay.
base::Error installProjectLocalSkillAssets(const base::Context& ctx, const RuntimeLayout& layout,
                                           std::string_view target, std::string_view slug,
                                           const nlohmann::json& files);

// Sets the Skill's entry in W/.agents/plugins/marketplace.json (one per slug, replacing an
// earlier one), naming the marketplace and its display name unless they are already set;
// every other key and entry is kept. A document that is not a JSON object is refused with
// readJSONObject's failure and left as it was.
base::Error upsertCodexMarketplaceEntry(std::string_view workDir, std::string_view slug);

}  // namespace mcpserve
