/*
 * Synchronises the workspace's Skills for the agents. syncWorkspace takes the sync lock, resolves
 * the workspace and its Skill sources, and stops before any write when a source has no Skill file.
 * In project-local mode the sources go to syncWorkspaceProjectLocal. Otherwise
 * syncWorkspaceGenerated opens a transaction over the target pointers, with the project settings
 * file and the failure marker path in its set. It then stages and publishes a generation per
 * pointer, rewrites the skills setting, each catalogue and the MCP setup, and clears the marker.
 * On any failure it restores the transaction and writes the marker. Old generations are collected
 * only after a success.
 */
#include "mcpserve/workspace_sync.h"

#include <nlohmann/json.hpp>

#include "base/clock.h"
#include "base/sprintf.h"
#include "mcpserve/agent_mcp_config.h"
#include "mcpserve/backend.h"
#include "mcpserve/project_settings.h"
#include "mcpserve/remove_tree.h"
#include "mcpserve/runtime_layout.h"
#include "mcpserve/skill_catalog.h"
#include "mcpserve/skill_materialize.h"
#include "mcpserve/tool_arguments.h"
#include "mcpserve/tool_handlers.h"
#include "mcpserve/workspace.h"
#include "mcpserve/workspace_skill_generations.h"
#include "mcpserve/workspace_sync_failure.h"
#include "mcpserve/workspace_sync_lock.h"
#include "mcpserve/workspace_sync_project_local.h"
#include "mcpserve/workspace_sync_transaction.h"

namespace mcpserve {
namespace {

using nlohmann::json;

// The IDs keep the sources' order; they become the project's "skills" setting.
std::vector<std::string> sourceIDs(const std::vector<workspaceSkillSource>& sources) {
  std::vector<std::string> ids;
  for (const workspaceSkillSource& source : sources) ids.push_back(source.ID);
  return ids;
}

// Steps two to six: everything that changes what agents see. The staged generations are
// added to `generations` as they are made, so a rollback knows them all; the Skill folders
// a catalogue left out are added to `skipped`.
base::Error applyWorkspaceSync(const RuntimeLayout& layout,
                               const atomicWorkspaceSyncTransaction& transaction,
                               const std::vector<workspaceSkillSource>& sources,
                               std::vector<atomicWorkspaceSyncGeneration>& generations,
                               std::vector<std::string>& skipped) {
  // Every pointer is staged before any generation is published, so a staging failure comes before
  // anything is published. Each generation is pushed as soon as it exists, so the rollback can
  // remove the unpublished ones.
  for (const workspaceSkillPointerSnapshot& pointer : transaction.Pointers)
    generations.push_back(
        TRY(stageWorkspaceSkillGeneration(layout, pointer.Target, pointer, sources)));
  for (atomicWorkspaceSyncGeneration& generation : generations)
    TRY(publishWorkspaceSkillGeneration(generation));
  // The settings are rewritten only after every generation is published, and the write is strict:
  // its failure rolls back the whole sync.
  TRY(writeProjectSettingStrict(layout.workDir(), "skills", sourceIDs(sources), ProjectLocal::No));
  for (const atomicWorkspaceSyncGeneration& generation : generations) {
    const std::string& target = generation.Pointer.Target;
    // The catalogue is rebuilt from the generation's staging folder, and each skipped folder's
    // cause is gathered for the caller's warning.
    for (std::string& cause : TRY(rebuildSkillCatalogAtRoot(layout, target, generation.Staging)))
      skipped.push_back(std::move(cause));
    TRY(installMCP(layout, target));
  }
  // Clearing the marker is the last step. If it fails, the whole sync is still rolled back, and
  // the rollback writes the marker again.
  if (base::Error err = clearWorkspaceSyncFailure(layout))
    return base::Errorf("failure marker could not be cleared: %w", err);
  return nullptr;
}

base::Error rollBackWorkspaceSync(const RuntimeLayout& layout, base::Clock& clock,
                                  const atomicWorkspaceSyncTransaction& transaction,
                                  const std::vector<atomicWorkspaceSyncGeneration>& generations,
                                  const base::Error& failure) {
  // Restore comes first, then removal of the staging folders that were never published (their
  // removal errors are ignored), then the marker, which is written even when the restore failed.
  base::Error restoreErr = transaction.restore();
  // A published generation stays until a later collection: the restored pointer no
  // longer names it. An unpublished one was never seen by anyone.
  for (const atomicWorkspaceSyncGeneration& generation : generations)
    if (!generation.Published) (void)removeTree(generation.Staging);
  base::Error markerErr = writeWorkspaceSyncFailure(layout, clock.Now(), failure);
  // Only one secondary error is named: a restore failure takes precedence over a marker failure.
  // The original failure stays wrapped with %w.
  if (restoreErr)
    return base::Errorf("workspace Skill synchronization failed: %w (rollback failed: %v)", failure,
                        restoreErr);
  if (markerErr)
    return base::Errorf("workspace Skill synchronization failed: %w (failure marker failed: %v)",
                        failure, markerErr);
  return base::Errorf("workspace Skill synchronization failed: %w", failure);
}

}  // namespace

base::Result<std::vector<std::string>> syncWorkspaceGenerated(
    const RuntimeLayout& layout, base::Clock& clock,
    const std::vector<workspaceSkillSource>& sources) {
  std::vector<std::string_view> targets(std::begin(kWorkspaceSyncTargets),
                                        std::end(kWorkspaceSyncTargets));
  auto transaction = beginAtomicWorkspaceSync(
      layout, targets,
      {projectSettingsPath(layout.workDir(), ProjectLocal::No), workspaceSyncFailurePath(layout)});
  // A transaction that could not begin changed nothing, so there is nothing to roll back; the
  // error only passes through workspaceSyncFailure.
  if (!transaction)
    return base::Fail(workspaceSyncFailure(layout, clock.Now(), transaction.error()));
  std::vector<atomicWorkspaceSyncGeneration> generations;
  std::vector<std::string> skipped;
  if (base::Error err = applyWorkspaceSync(layout, *transaction, sources, generations, skipped))
    return base::Fail(rollBackWorkspaceSync(layout, clock, *transaction, generations, err));
  // Collection runs only after success, with each pointer's snapshot values and the current time.
  // Its outcome is not checked, so it cannot fail the sync.
  for (const workspaceSkillPointerSnapshot& pointer : transaction->Pointers)
    gcWorkspaceSkillGenerations(pointer.Active, pointer.Generations, clock.Now());
  return skipped;
}

json workspaceSyncResult(const json& resolution, const std::vector<workspaceSkillSource>& sources,
                         const std::vector<std::string>& unreadable) {
  json slugs = json::array();
  for (const workspaceSkillSource& source : sources) slugs.push_back(source.Slug);
  json result{{"installed_skills", slugs},
              {"scope_role_ids", listMember(resolution, "scope_role_ids")},
              {"resolution_error", textMember(resolution, "resolution_error")}};
  if (unreadable.empty()) return result;
  std::string ids;
  // The IDs are joined with ", ", so ["a", "b"] gives "a, b".
  for (const std::string& id : unreadable) ids += (ids.empty() ? "" : ", ") + id;
  result["warning"] = base::Sprintf(
      "[quorbel] warning: %d unreadable workspace Skill(s) excluded; continuing without them: %s",
      unreadable.size(), ids);
  return result;
}

base::Result<ToolResult> syncWorkspace(BackendHandler& handler, const base::Context& ctx,
                                       const ToolInvocation& call) {
  // Without project_local the default generated mode is used.
  bool projectLocal = boolValue(call.arguments, "project_local", false);
  RuntimeLayout layout = RuntimeLayout::FromEnvironment(handler.workDir());
  auto lock = WorkspaceSyncLock::Acquire(ctx, handler.clock(), workspaceSyncLockPath(layout));
  if (!lock)
    return base::Fail(
        base::Errorf("workspace Skill synchronization lock failed: %w", lock.error()));
  // In the default mode every failure past the lock leaves the marker.
  auto failed = [&](const base::Error& err) {
    // In project-local mode errors return as they are; in the default mode they go through
    // workspaceSyncFailure.
    return base::Fail(projectLocal ? err
                                   : workspaceSyncFailure(layout, handler.clock().Now(), err));
  };
  auto resolved = resolveWorkspace(handler, ctx);
  if (!resolved) return failed(resolved.error());
  // Unreadable Skills do not fail the sync; they are only named in the reply's warning.
  std::vector<std::string> unreadable = unreadableSkillIDs(resolved->Resolution);
  auto sources = workspaceSkillSources(handler, ctx, resolved->Resolution);
  if (!sources)
    return failed(base::Errorf("workspace Skill synchronization blocked: %w", sources.error()));
  // Every source is checked before either sync mode writes anything, so a single source without
  // its Skill file blocks the whole sync.
  for (const workspaceSkillSource& source : *sources)
    if (base::Error err = checkSkillHasSkillFile(source.Slug, source.Files))
      return failed(base::Errorf("workspace Skill synchronization blocked: %w", err));
  std::vector<std::string> skipped;
  // Errors from either mode are returned directly, not through failed; syncWorkspaceGenerated has
  // already turned its own into a marked failure. Project-local mode reports no skipped folders.
  if (projectLocal)
    TRY(syncWorkspaceProjectLocal(layout, *sources));
  else
    skipped = TRY(syncWorkspaceGenerated(layout, handler.clock(), *sources));
  json result = workspaceSyncResult(resolved->Resolution, *sources, unreadable);
  // The skipped-folders warning follows any unreadable-Skills warning on a new line, so both
  // survive in the one "warning" field.
  if (!skipped.empty()) {
    std::string warning = textMember(result, "warning");
    result["warning"] =
        (warning.empty() ? "" : warning + "\n") + skippedSkillFoldersWarning(skipped);
  }
  return ToolResult::Value(std::move(result));
}

}  // namespace mcpserve
