/*
 * Asks the backend which roles and Skills apply to the current work directory, and turns the
 * answer into Skill sources to place. resolveWorkspace sends the machine id, the work directory
 * and any detected repository. It rejects a non-object reply and one that carries a
 * resolution_error. workspaceSkillSources then takes the Skills either from the reply's embedded
 * bundle or by fetching each listed Skill's files, leaving out the ids that unreadableSkillIDs
 * reports. getWorkspace passes selected resolution fields to the tool caller without fetching any
 * files.
 */
#include "mcpserve/skills/workspace.h"

#include <algorithm>

#include "base/sprintf.h"
#include "base/text/strings.h"
#include "base/text/url_escape.h"
#include "mcpserve/backend/backend.h"
#include "mcpserve/backend/repository.h"
#include "mcpserve/backend/tool_arguments.h"
#include "mcpserve/skills/machine_id.h"
#include "mcpserve/skills/tool_handlers.h"

namespace mcpserve {
namespace {

using nlohmann::json;

bool listed(const std::vector<std::string>& ids, const std::string& id) {
  return std::find(ids.begin(), ids.end(), id) != ids.end();
}

// A Skill of the resolution's "skills" list with its files from the backend.
base::Result<workspaceSkillSource> fetchedSource(BackendHandler& handler, const base::Context& ctx,
                                                 const json& skill, const std::string& id) {
  std::string description = textMember(skill, "description");
  if (description.empty()) description = textMember(skill, "summary");
  // The files are fetched and checked before the slug. When both are missing, "no source files" is
  // the error reported.
  json reply = TRY(handler.get(ctx, "/skills/" + TRY(base::EscapePathSegment(id)) + "/files"));
  json files = listMember(reply, "files");
  // A Skill with an empty or non-list files value fails the whole list rather than being skipped.
  if (files.empty()) return base::Fail(base::Errorf("Skill %s has no source files", id));
  // Unlike install_skill, the id does not stand in for a missing slug here.
  std::string slug = stringValue(skill, "slug");
  if (slug.empty()) return base::Fail(base::Errorf("Skill %s has no slug", id));
  return workspaceSkillSource{id, slug, std::move(description), std::move(files)};
}

}  // namespace

base::Result<workspaceResolution> resolveWorkspace(BackendHandler& handler,
                                                   const base::Context& ctx) {
  // A failed repository lookup fails the resolution; an empty result means the folder names no
  // repository.
  std::string repository = TRY(detectRepository(ctx, handler.workDir()));
  base::QueryValues query{{"machine", {machineID()}}, {"path", {handler.workDir()}}};
  // With no repository, the parameter is left out rather than sent empty.
  if (!repository.empty()) query["github_repository"] = {repository};
  json reply = TRY(handler.get(ctx, "/me/workspace/resolve", query));
  if (!reply.is_object())
    return base::Fail(base::New("workspace resolution returned an invalid response"));
  if (std::string blocked = stringValue(reply, "resolution_error"); !blocked.empty())
    return base::Fail(base::Errorf("workspace resolution blocked: %s", blocked));
  return workspaceResolution{std::move(reply), std::move(repository)};
}

base::Result<std::vector<workspaceSkillSource>> workspaceSkillSources(BackendHandler& handler,
                                                                      const base::Context& ctx,
                                                                      const json& resolution) {
  std::vector<std::string> unreadable = unreadableSkillIDs(resolution);
  std::vector<workspaceSkillSource> sources;
  // The key's presence alone picks the bundle path, even when its value is null. No files are
  // fetched on this path.
  if (resolution.contains("skill_bundle")) {
    for (workspaceSkillSource& source : TRY(validateWorkspaceSkillBundle(resolution)))
      if (!listed(unreadable, source.ID)) sources.push_back(std::move(source));
    return sources;
  }
  for (const json& skill : listMember(resolution, "skills")) {
    std::string id = stringValue(skill, "id");
    // Entries that are not objects or have no id are skipped silently. A failed fetch, by
    // contrast, ends the whole call.
    if (!skill.is_object() || id.empty() || listed(unreadable, id)) continue;
    // The first source that fails aborts the loop, and the sources gathered before it are dropped.
    sources.push_back(TRY(fetchedSource(handler, ctx, skill, id)));
  }
  return sources;
}

base::Result<ToolResult> getWorkspace(BackendHandler& handler, const base::Context& ctx,
                                      const ToolInvocation&) {
  workspaceResolution resolved = TRY(resolveWorkspace(handler, ctx));
  const json& reply = resolved.Resolution;
  // The "skills" list is passed on as the backend gave it, without fetching any files.
  return ToolResult::Value(json{
      {"machine_id", machineID()},
      {"path", handler.workDir()},
      {"scope_role_ids", listMember(reply, "scope_role_ids")},
      {"base_role_id", textMember(reply, "base_role_id")},
      {"organization_role_id", textMember(reply, "organization_role_id")},
      {"repository_role_id", textMember(reply, "repository_role_id")},
      {"detected_github_repository", resolved.Repository},
      {"resolution_error", textMember(reply, "resolution_error")},
      {"skills", listMember(reply, "skills")},
  });
}

}  // namespace mcpserve
