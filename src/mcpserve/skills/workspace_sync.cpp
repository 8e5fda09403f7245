#include "mcpserve/skills/workspace_sync.h"

#include <nlohmann/json.hpp>

#include "base/concurrency/clock.h"
#include "base/concurrency/context.h"
#include "base/sprintf.h"
#include "base/system/path.h"
#include "mcpserve/backend/backend.h"
#include "mcpserve/backend/tool_arguments.h"
#include "mcpserve/files/remove_tree.h"
#include "mcpserve/runtime/agent_mcp_config.h"
#include "mcpserve/runtime/project_settings.h"
#include "mcpserve/runtime/runtime_layout.h"
#include "mcpserve/skills/skill_catalog.h"
#include "mcpserve/skills/skill_materialize.h"
#include "mcpserve/skills/tool_handlers.h"
#include "mcpserve/skills/workspace.h"
#include "mcpserve/skills/workspace_skill_generations.h"
#include "mcpserve/skills/workspace_sync_failure.h"
#include "mcpserve/skills/workspace_sync_leftovers.h"
#include "mcpserve/skills/workspace_sync_lock.h"
#include "mcpserve/skills/workspace_sync_project_local.h"
#include "mcpserve/skills/workspace_sync_transaction.h"

namespace mcpserve {
namespace {

using nlohmann::json;

// What the marker says while a synchronisation switches pointers: a process killed then
// leaves targets on different Skill sets, and the marker is what tells so.
const base::Error ErrSyncInterrupted = base::Sentinel(
    "workspace Skill synchronization was interrupted before it published every target");

std::vector<std::string> sourceIDs(const std::vector<workspaceSkillSource>& sources) {
  std::vector<std::string> ids;
  for (const workspaceSkillSource& source : sources) ids.push_back(source.ID);
  return ids;
}

// The generation the pointer named before the synchronisation; "" when there was none.
std::string previousGeneration(const workspaceSkillPointerSnapshot& pointer) {
  if (!pointer.PreviousExists) return "";
  if (pointer.PreviousTarget.starts_with('/')) return pointer.PreviousTarget;
  return base::JoinPath({base::DirPath(pointer.Active), pointer.PreviousTarget});
}

// Switches the target's pointer to its staged generation. The catalogue first lists only
// the Skills both generations hold, so at no moment does it name one missing on disk; the
// full catalogue of the new generation follows in a later step.
base::Error publishWithCatalogue(const RuntimeLayout& layout,
                                 atomicWorkspaceSyncGeneration& generation) {
  TRY(rebuildSkillCatalogForSwitch(layout, generation.Pointer.Target, generation.Staging,
                                   previousGeneration(generation.Pointer)));
  return publishWorkspaceSkillGeneration(generation);
}

struct workspaceSyncRun {
  const base::Context& ctx;
  const RuntimeLayout& layout;
  base::Clock& clock;
  const atomicWorkspaceSyncTransaction& transaction;
  std::vector<atomicWorkspaceSyncGeneration> generations{};  // Staged so far.
  std::vector<std::string> skipped{};  // The Skill folders the catalogues left out.
};

// Steps two to six: everything that changes what agents see. The staged generations are
// kept in the run as they are made, so a rollback knows them all. The call's context is
// heeded up to the first switch and once more at the end, so a call that fails has
// published nothing.
base::Error applyWorkspaceSync(workspaceSyncRun& run,
                               const std::vector<workspaceSkillSource>& sources) {
  const RuntimeLayout& layout = run.layout;
  for (const workspaceSkillPointerSnapshot& pointer : run.transaction.Pointers)
    run.generations.push_back(
        TRY(stageWorkspaceSkillGeneration(run.ctx, layout, pointer.Target, pointer, sources)));
  TRY(run.ctx.Err());
  if (base::Error err = writeWorkspaceSyncFailure(layout, run.clock.Now(), ErrSyncInterrupted))
    return base::Errorf("failure marker could not be written: %w", err);
  for (atomicWorkspaceSyncGeneration& generation : run.generations)
    TRY(publishWithCatalogue(layout, generation));
  TRY(writeProjectSettingStrict(layout.workDir(), "skills", sourceIDs(sources), ProjectLocal::No));
  for (const atomicWorkspaceSyncGeneration& generation : run.generations) {
    const std::string& target = generation.Pointer.Target;
    for (std::string& cause : TRY(rebuildSkillCatalogAtRoot(layout, target, generation.Staging)))
      run.skipped.push_back(std::move(cause));
    TRY(installMCP(layout, target));
  }
  TRY(run.ctx.Err());
  if (base::Error err = clearWorkspaceSyncFailure(layout))
    return base::Errorf("failure marker could not be cleared: %w", err);
  return nullptr;
}

// Sets every switched pointer back, each catalogue first narrowed as publishing does, then
// the transaction's pointers and files. Every step is tried; the failures joined, or null.
base::Error restoreWorkspaceSync(const workspaceSyncRun& run) {
  std::vector<base::Error> failures;
  for (const atomicWorkspaceSyncGeneration& generation : run.generations) {
    if (!generation.Published) continue;
    auto narrowed =
        rebuildSkillCatalogForSwitch(run.layout, generation.Pointer.Target,
                                     previousGeneration(generation.Pointer), generation.Staging);
    if (!narrowed) failures.push_back(narrowed.error());
  }
  if (base::Error err = run.transaction.restore()) failures.push_back(err);
  if (failures.empty()) return nullptr;
  return base::Join(std::move(failures));
}

base::Error rollBackWorkspaceSync(const workspaceSyncRun& run, const base::Error& failure) {
  const RuntimeLayout& layout = run.layout;
  const std::vector<atomicWorkspaceSyncGeneration>& generations = run.generations;
  base::Error restoreErr = restoreWorkspaceSync(run);
  // A published generation stays until a later collection: the restored pointer no
  // longer names it. An unpublished one was never seen by anyone.
  for (const atomicWorkspaceSyncGeneration& generation : generations)
    if (!generation.Published) (void)removeTree(generation.Staging);
  base::Error markerErr = writeWorkspaceSyncFailure(layout, run.clock.Now(), failure);
  if (restoreErr)
    return base::Errorf("workspace Skill synchronization failed: %w (rollback failed: %v)", failure,
                        restoreErr);
  if (markerErr)
    return base::Errorf("workspace Skill synchronization failed: %w (failure marker failed: %v)",
                        failure, markerErr);
  return base::Errorf("workspace Skill synchronization failed: %w", failure);
}

// Adds `warning` to the result's "warning", on a line of its own.
void addWarning(json& result, const std::string& warning) {
  std::string earlier = textMember(result, "warning");
  result["warning"] = (earlier.empty() ? "" : earlier + "\n") + warning;
}

}  // namespace

base::Result<std::vector<std::string>> syncWorkspaceGenerated(
    const base::Context& ctx, const RuntimeLayout& layout, base::Clock& clock,
    const std::vector<workspaceSkillSource>& sources) {
  std::vector<std::string_view> targets(std::begin(kWorkspaceSyncTargets),
                                        std::end(kWorkspaceSyncTargets));
  auto transaction = beginAtomicWorkspaceSync(
      layout, targets,
      {projectSettingsPath(layout.workDir(), ProjectLocal::No), workspaceSyncFailurePath(layout)});
  if (!transaction)
    return base::Fail(workspaceSyncFailure(layout, clock.Now(), transaction.error()));
  workspaceSyncRun run{.ctx = ctx, .layout = layout, .clock = clock, .transaction = *transaction};
  if (base::Error err = applyWorkspaceSync(run, sources))
    return base::Fail(rollBackWorkspaceSync(run, err));
  for (const workspaceSkillPointerSnapshot& pointer : transaction->Pointers)
    gcWorkspaceSkillGenerations(pointer.Active, pointer.Generations, clock.Now());
  return std::move(run.skipped);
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
  for (const std::string& id : unreadable) ids += (ids.empty() ? "" : ", ") + id;
  result["warning"] = base::Sprintf(
      "[quorbel] warning: %d unreadable workspace Skill(s) excluded; continuing without them: %s",
      unreadable.size(), ids);
  return result;
}

namespace {

// The synchronisation once the lock is taken; the lock goes with it.
base::Result<ToolResult> syncWorkspaceLocked(BackendHandler& handler, const base::Context& ctx,
                                             const RuntimeLayout& layout, bool projectLocal) {
  auto lock = WorkspaceSyncLock::Acquire(ctx, handler.clock(), workspaceSyncLockPath(layout));
  if (!lock)
    return base::Fail(
        base::Errorf("workspace Skill synchronization lock failed: %w", lock.error()));
  // In the default mode every failure past the lock leaves the marker.
  auto failed = [&](const base::Error& err) {
    return base::Fail(projectLocal ? err
                                   : workspaceSyncFailure(layout, handler.clock().Now(), err));
  };
  auto resolved = resolveWorkspace(handler, ctx);
  if (!resolved) return failed(resolved.error());
  std::vector<std::string> unreadable = unreadableSkillIDs(resolved->Resolution);
  auto sources = workspaceSkillSources(handler, ctx, resolved->Resolution);
  if (!sources)
    return failed(base::Errorf("workspace Skill synchronization blocked: %w", sources.error()));
  for (const workspaceSkillSource& source : *sources)
    if (base::Error err = checkSkillHasSkillFile(source.Slug, source.Files))
      return failed(base::Errorf("workspace Skill synchronization blocked: %w", err));
  std::vector<std::string> skipped;
  std::string recovery;
  if (projectLocal)
    recovery = TRY(syncWorkspaceProjectLocal(ctx, layout, *sources));
  else
    skipped = TRY(syncWorkspaceGenerated(ctx, layout, handler.clock(), *sources));
  json result = workspaceSyncResult(resolved->Resolution, *sources, unreadable);
  if (!skipped.empty()) addWarning(result, skippedSkillFoldersWarning(skipped));
  if (!recovery.empty()) addWarning(result, recovery);
  return ToolResult::Value(std::move(result));
}

}  // namespace

base::Result<ToolResult> syncWorkspace(BackendHandler& handler, const base::Context& ctx,
                                       const ToolInvocation& call) {
  bool projectLocal = boolValue(call.arguments, "project_local", false);
  RuntimeLayout layout = RuntimeLayout::FromEnvironment(handler.workDir());
  auto answer = syncWorkspaceLocked(handler, ctx, layout, projectLocal);
  // Backups that a synchronisation could not remove in its time, this one's or a killed
  // one's, go once the lock is given up, while the answer is on its way. A removal that
  // cannot start, or stops, leaves them named for the next call.
  std::string record = workspaceSyncBackupRecordPath(layout);
  if (hasLeftoverWorkspaceSyncBackups(record))
    (void)handler.runAfterAnswer([record](const base::Context& after) {
      (void)removeLeftoverWorkspaceSyncBackups(after, record);
    });
  return answer;
}

}  // namespace mcpserve
