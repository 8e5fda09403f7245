// Workspace resolution: which roles and Skills the backend applies to the folder the agent
// runs in on this machine, asked with the machine id, the folder and its repository.
#pragma once

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/concurrency/context.h"
#include "base/result.h"
#include "mcpserve/skills/skill_bundle.h"

namespace mcpserve {

class BackendHandler;

struct workspaceResolution {
  nlohmann::json Resolution;  // The backend's reply, an object.
  std::string Repository;     // Detected from git; "" when the folder names none.
};

// GET /me/workspace/resolve with "machine", "path" (the work directory) and, when one is
// detected, "github_repository". Fails with the request's failure, a repository lookup cut
// off by its deadline or ctx, "workspace resolution returned an invalid response" or
// "workspace resolution blocked: <the reply's resolution_error>". Blocks on git and the
// request.
base::Result<workspaceResolution> resolveWorkspace(BackendHandler& handler,
                                                   const base::Context& ctx);

// The Skills to place for a resolution, in its order, without those unreadableSkillIDs
// lists: the checked bundle's sources when the resolution has "skill_bundle" (whatever
// its value), else each listed Skill's files fetched from GET /skills/<id>/files. Fails
// with the bundle's failure, a request's failure, "Skill <id> has no source files" or
// "Skill <id> has no slug".
base::Result<std::vector<workspaceSkillSource>> workspaceSkillSources(
    BackendHandler& handler, const base::Context& ctx, const nlohmann::json& resolution);

}  // namespace mcpserve
