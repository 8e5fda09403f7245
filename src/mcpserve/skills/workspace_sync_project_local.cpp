#include "mcpserve/skills/workspace_sync_project_local.h"

#include <nlohmann/json.hpp>

#include "base/concurrency/context.h"
#include "base/json/writer.h"
#include "base/sprintf.h"
#include "base/system/path.h"
#include "mcpserve/files/safe_paths.h"
#include "mcpserve/files/safe_paths_internal.h"
#include "mcpserve/files/safe_write.h"
#include "mcpserve/runtime/project_settings.h"
#include "mcpserve/runtime/runtime_layout.h"
#include "mcpserve/skills/skill_materialize.h"
#include "mcpserve/skills/workspace_sync.h"
#include "mcpserve/skills/workspace_sync_backup.h"

namespace mcpserve {
namespace {

// Every path the project-local mode may write, in backup order.
std::vector<std::string> projectLocalPaths(const RuntimeLayout& layout) {
  std::vector<std::string> paths;
  for (std::string_view target : kWorkspaceSyncTargets)
    paths.push_back(layout.skillRoot(target, /*projectLocal=*/true));
  const std::string& work = layout.workDir();
  paths.push_back(base::JoinPath({work, "plugins"}));
  paths.push_back(base::JoinPath({work, ".agents", "plugins"}));
  paths.push_back(base::JoinPath({work, ".cursor", "rules"}));
  paths.push_back(projectSettingsPath(work, ProjectLocal::Yes));
  return paths;
}

// R/.workspace-sync-backup.json: names the backups while a synchronisation holds them.
std::string backupRecordPath(const RuntimeLayout& layout) {
  return base::JoinPath({layout.runtimeRoot(), ".workspace-sync-backup.json"});
}

// R/.workspace-sync-backup.unrestored.json: the record of backups that could not be put
// back, kept for the user.
std::string unrestoredRecordPath(const RuntimeLayout& layout) {
  return base::JoinPath({layout.runtimeRoot(), ".workspace-sync-backup.unrestored.json"});
}

// Backups that cannot be shown to be what was taken (gone since, emptied by a cleaner of old
// temporary files, replaced by someone else's folder or a link, recorded without digests)
// cannot be put back, however often the next calls try: the record is set aside, kept for
// the user with whatever backups are left, so that the call after this one proceeds. This
// one reports it, having changed nothing.
base::Error setAsideUnrestorable(const RuntimeLayout& layout, const base::Error& unverified) {
  auto aside = setAsideWorkspaceSyncRecord(backupRecordPath(layout), unrestoredRecordPath(layout));
  if (!aside)
    return base::Errorf(
        "restore an interrupted synchronization: %w (setting its record aside "
        "failed: %v)",
        unverified, aside.error());
  return base::Errorf(
      "restore an interrupted synchronization: %w; the work directory stays as that "
      "synchronization left it, and its record is set aside as %s so that the next "
      "synchronization proceeds",
      unverified, *aside);
}

// What a failed restore adds to its failure: its backups are what still holds the paths
// it could not put back, so they stay, named by the record, for the next call to restore.
std::string keptForTheNextCall(const std::string& backups) {
  return base::Sprintf("its backups stay in %s and the next synchronization restores them first",
                       backups);
}

// Puts back what a killed synchronisation may have half written, from the backups it
// recorded, and removes them. A restore that fails keeps the backups for the next call,
// unless they cannot be verified.
base::Error recoverInterruptedSync(const RuntimeLayout& layout) {
  auto interrupted =
      workspaceSyncTransaction::Recover(projectLocalPaths(layout), backupRecordPath(layout));
  if (!interrupted) {
    if (base::Is(interrupted.error(), ErrWorkspaceSyncBackupsUnverified))
      return setAsideUnrestorable(layout, interrupted.error());
    return interrupted.error();
  }
  if (!*interrupted) return nullptr;
  workspaceSyncTransaction& transaction = **interrupted;
  if (transaction.mayHaveChanged()) {
    if (base::Error err = transaction.restore()) {
      std::string backups = transaction.root();
      transaction.keep();
      if (base::Is(err, ErrWorkspaceSyncBackupsUnverified))
        return setAsideUnrestorable(layout, err);
      return base::Errorf("restore an interrupted synchronization: %w; %s", err,
                          keptForTheNextCall(backups));
    }
  }
  return transaction.discard();
}

base::Error writeProjectLocalSkills(const base::Context& ctx, const RuntimeLayout& layout,
                                    const std::vector<workspaceSkillSource>& sources) {
  for (std::string_view target : kWorkspaceSyncTargets) {
    std::string root = layout.skillRoot(target, /*projectLocal=*/true);
    TRY(validateSafeMutationTarget(root));
    TRY(ensureSafeDirectory(root));
  }
  std::vector<std::string> ids;
  for (const workspaceSkillSource& source : sources) {
    ids.push_back(source.ID);
    for (std::string_view target : kWorkspaceSyncTargets)
      TRY(materializeSkillAtRoot(ctx, layout, target,
                                 layout.skillRoot(target, /*projectLocal=*/true), source.Slug,
                                 source.Files, source.Description,
                                 /*projectLocal=*/true));
  }
  TRY(writeProjectSettingStrict(layout.workDir(), "skills", ids, ProjectLocal::Yes));
  return nullptr;
}

}  // namespace

base::Error syncWorkspaceProjectLocal(const base::Context& ctx, const RuntimeLayout& layout,
                                      const std::vector<workspaceSkillSource>& sources) {
  if (base::Error err = recoverInterruptedSync(layout))
    return base::Errorf("workspace Skill synchronization blocked: %w", err);
  auto transaction =
      workspaceSyncTransaction::Begin(ctx, projectLocalPaths(layout), backupRecordPath(layout));
  if (!transaction)
    return base::Errorf("workspace Skill synchronization blocked: %w", transaction.error());
  base::Error failure = writeProjectLocalSkills(ctx, layout, sources);
  if (!failure) return nullptr;
  base::Error restoreErr = transaction->restore();
  // The setting is emptied on a best-effort basis: the failure reported is the
  // synchronisation's.
  (void)clearProjectLocalSyncFailure(layout);
  if (!restoreErr) return base::Errorf("workspace Skill synchronization failed: %w", failure);
  // The backups are removed only once every path is back: until then they hold what the
  // restore could not put back, and the next call tries again from them.
  std::string backups = transaction->root();
  transaction->keep();
  return base::Errorf("workspace Skill synchronization failed: %w (rollback failed: %v; %s)",
                      failure, restoreErr, keptForTheNextCall(backups));
}

base::Error clearProjectLocalSyncFailure(const RuntimeLayout& layout) {
  for (std::string_view target : kWorkspaceSyncTargets)
    // Each root is made on its own; one that cannot be made does not keep the others.
    (void)ensureSafeDirectory(layout.skillRoot(target, /*projectLocal=*/true));
  nlohmann::json settings = TRY(readProjectSettings(layout.workDir(), ProjectLocal::Yes));
  settings["skills"] = nlohmann::json::array();
  std::string path = projectSettingsPath(layout.workDir(), ProjectLocal::Yes);
  LookedAtEntry looked = TRY(lookAtPath(path, CreateFolders::No));
  if (looked.kind != EntryKind::Absent && looked.kind != EntryKind::Regular) return nullptr;
  mode_t mode = looked.kind == EntryKind::Regular ? looked.mode : 0600;
  return safeWriteFile(path, base::json::Indent(base::json::Encode(settings)), mode);
}

}  // namespace mcpserve
