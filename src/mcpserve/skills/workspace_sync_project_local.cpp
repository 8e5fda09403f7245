#include "mcpserve/skills/workspace_sync_project_local.h"

#include <chrono>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "base/concurrency/context.h"
#include "base/json/writer.h"
#include "base/sprintf.h"
#include "base/system/path.h"
#include "mcpserve/files/change_witness.h"
#include "mcpserve/files/safe_paths.h"
#include "mcpserve/files/safe_paths_internal.h"
#include "mcpserve/files/safe_write.h"
#include "mcpserve/runtime/project_settings.h"
#include "mcpserve/runtime/runtime_layout.h"
#include "mcpserve/skills/skill_materialize.h"
#include "mcpserve/skills/workspace_sync.h"
#include "mcpserve/skills/workspace_sync_backup.h"
#include "mcpserve/skills/workspace_sync_ledger.h"
#include "mcpserve/skills/workspace_sync_replace.h"
#include "mcpserve/skills/workspace_sync_undo.h"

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

// R/.workspace-sync-written.json: what the synchronisations wrote and left in place.
std::string ledgerPath(const RuntimeLayout& layout) {
  return base::JoinPath({layout.runtimeRoot(), ".workspace-sync-written.json"});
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
  auto aside = setAsideWorkspaceSyncRecord(workspaceSyncBackupRecordPath(layout),
                                           unrestoredRecordPath(layout));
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

// Entries named in one answer; the rest are counted.
constexpr std::size_t kLeftNamed = 20;

// What a restore says of the entries it kept as the user left them, with "; " after it;
// "" when it kept none.
std::string keptAsChanged(const std::vector<std::string>& left) {
  if (left.empty()) return "";
  std::string named;
  for (std::size_t i = 0; i < left.size() && i < kLeftNamed; ++i)
    named += (i == 0 ? "" : ", ") + left[i];
  if (left.size() > kLeftNamed) named += base::Sprintf(" and %d more", left.size() - kLeftNamed);
  return base::Sprintf("kept as changed since the backups were taken: %s; ", named);
}

// Keeps the backups of what a restore left as the user changed it since, for the user: the
// record is set aside, so that later calls proceed and never remove them. Gives what the
// answer says of them; fails when the record cannot be set aside, and then stays.
base::Result<std::string> keepForTheUser(const RuntimeLayout& layout,
                                         workspaceSyncTransaction& transaction,
                                         const std::vector<std::string>& left) {
  std::string backups = transaction.root();
  transaction.keep();
  auto aside = setAsideWorkspaceSyncRecord(workspaceSyncBackupRecordPath(layout),
                                           unrestoredRecordPath(layout));
  if (!aside)
    return base::Fail(base::Errorf("%ssetting the record of their backups in %s aside failed: %v",
                                   keptAsChanged(left), backups, aside.error()));
  return base::Sprintf("%stheir backups stay in %s, named by %s", keptAsChanged(left), backups,
                       *aside);
}

// What the answer says of a restore that could not undo every change: the backups stay,
// named by the record, for the next call.
std::string keepForTheNextCall(workspaceSyncTransaction& transaction,
                               const workspaceSyncRestored& restored) {
  std::string backups = transaction.root();
  transaction.keep();
  return keptAsChanged(restored.Left) + keptForTheNextCall(backups);
}

// What a restore tells the ledger: each folder it puts back where a synchronisation had
// removed one that earlier ones wrote, so that it stays theirs.
workspaceSyncFolderPutBack toldTo(workspaceSyncLedger& ledger) {
  return [&ledger](const std::string& path, const MadeFolder& folder) {
    return ledger.NotePutBackFolder(path, folder);
  };
}

// The time a recovery may spend removing an interrupted call's backups: half of what is left
// of this call's, so that the call keeps the rest for its own work; what is left of them
// then goes after the answer. Without a deadline, until the call ends.
std::pair<base::Context, base::ScopedCancel> timeToRemoveEarlierBackups(const base::Context& ctx) {
  std::optional<base::Context::TimePoint> deadline = ctx.Deadline();
  if (!deadline) return base::Scoped(base::WithCancel(ctx));
  auto now = std::chrono::steady_clock::now();
  return base::Scoped(base::WithDeadline(ctx, now + (*deadline - now) / 2));
}

// Undoes what a killed synchronisation may have half written, from the backups it
// recorded, and removes them. A restore that fails keeps the backups for the next call,
// unless they cannot be verified; one that kept what the user changed since keeps them for
// the user and proceeds. Gives what the answer is to say of that: "" when nothing was kept.
base::Result<std::string> recoverInterruptedSync(const base::Context& ctx,
                                                 const RuntimeLayout& layout,
                                                 workspaceSyncLedger& ledger) {
  auto [removalTime, endRemoval] = timeToRemoveEarlierBackups(ctx);
  auto interrupted = workspaceSyncTransaction::Recover(removalTime, projectLocalPaths(layout),
                                                       workspaceSyncBackupRecordPath(layout));
  if (!interrupted) {
    if (base::Is(interrupted.error(), ErrWorkspaceSyncBackupsUnverified))
      return base::Fail(setAsideUnrestorable(layout, interrupted.error()));
    return base::Fail(interrupted.error());
  }
  if (!*interrupted) return std::string();
  workspaceSyncTransaction& transaction = **interrupted;
  if (!transaction.mayHaveChanged()) {
    TRY(transaction.discard());
    return std::string();
  }
  auto restored = transaction.restore(toldTo(ledger));
  if (!restored) {
    std::string backups = transaction.root();
    transaction.keep();
    if (base::Is(restored.error(), ErrWorkspaceSyncBackupsUnverified))
      return base::Fail(setAsideUnrestorable(layout, restored.error()));
    return base::Fail(base::Errorf("restore an interrupted synchronization: %w; %s",
                                   restored.error(), keptForTheNextCall(backups)));
  }
  if (restored->NotRestored)
    return base::Fail(base::Errorf("restore an interrupted synchronization: %w; %s",
                                   restored->NotRestored,
                                   keepForTheNextCall(transaction, *restored)));
  if (!restored->Left.empty()) {
    auto kept = keepForTheUser(layout, transaction, restored->Left);
    if (!kept)
      return base::Fail(base::Errorf("restore an interrupted synchronization: %w", kept.error()));
    return "[quorbel] warning: an interrupted synchronization was undone, and " + *kept;
  }
  TRY(transaction.discard());
  return std::string();
}

// Runs `write` with every change it makes listed in the transaction first.
base::Error withChangesListed(workspaceSyncTransaction& transaction,
                              const std::function<base::Error()>& write) {
  ScopedChangeWitness listed(transaction.changes());
  return write();
}

// Puts the work directory back after `failure`, empties "skills" and gives the failure to
// report. The backups stay when the restore could not undo everything (for the next call)
// or kept what the user changed since (for the user); otherwise they go with the
// transaction.
base::Error rollBackProjectLocal(const RuntimeLayout& layout, workspaceSyncTransaction& transaction,
                                 workspaceSyncLedger& ledger, const base::Error& failure) {
  auto restored = transaction.restore(toldTo(ledger));
  // Emptied on a best-effort basis: the failure reported is the synchronisation's. What it
  // writes is listed, so that a restore from backups that stay undoes it too.
  (void)withChangesListed(transaction, [&] { return clearProjectLocalSyncFailure(layout); });
  if (!restored) {
    std::string backups = transaction.root();
    transaction.keep();
    return base::Errorf("workspace Skill synchronization failed: %w (rollback failed: %v; %s)",
                        failure, restored.error(), keptForTheNextCall(backups));
  }
  if (restored->NotRestored)
    return base::Errorf("workspace Skill synchronization failed: %w (rollback failed: %v; %s)",
                        failure, restored->NotRestored, keepForTheNextCall(transaction, *restored));
  if (restored->Left.empty())
    return base::Errorf("workspace Skill synchronization failed: %w", failure);
  auto kept = keepForTheUser(layout, transaction, restored->Left);
  return base::Errorf("workspace Skill synchronization failed: %w (rollback %s)", failure,
                      kept ? *kept : kept.error().message());
}

// `failure` with what the recovery before it had to say, when it had something.
base::Error withNotice(const base::Error& failure, const std::string& notice) {
  if (notice.empty()) return failure;
  return base::Errorf("%w\n%s", failure, notice);
}

// What the Skills are written with: the transaction that lists each change, and what
// earlier synchronisations wrote.
struct projectLocalWrite {
  const base::Context& ctx;
  const RuntimeLayout& layout;
  workspaceSyncTransaction& transaction;
  const workspaceSyncLedger& ledger;
};

// Writes the source into the target's root. Where a writer meets an entry of another kind
// that an earlier synchronisation left (the Skill's file is now a folder, or its folder a
// file), that entry is replaced and the Skill written again; each place once, so that
// whatever stands there afterwards is this synchronisation's own.
base::Error materializeProjectLocal(const projectLocalWrite& write, std::string_view target,
                                    const workspaceSkillSource& source) {
  std::set<std::string> replaced;
  while (true) {
    auto written = materializeSkillAtRoot(
        write.ctx, write.layout, target, write.layout.skillRoot(target, /*projectLocal=*/true),
        source.Slug, source.Files, source.Description, /*projectLocal=*/true);
    if (written) return nullptr;
    const auto* inTheWay = base::As<EntryOfAnotherKind>(written.error());
    if (!inTheWay || !replaced.insert(inTheWay->Path).second) return written.error();
    if (!TRY(replaceEarlierSyncEntry(write.transaction, write.ledger, written.error())))
      return written.error();
  }
}

base::Error writeProjectLocalSkills(const projectLocalWrite& write,
                                    const std::vector<workspaceSkillSource>& sources) {
  for (std::string_view target : kWorkspaceSyncTargets) {
    std::string root = write.layout.skillRoot(target, /*projectLocal=*/true);
    TRY(validateSafeMutationTarget(root));
    TRY(ensureSafeDirectory(root));
  }
  std::vector<std::string> ids;
  for (const workspaceSkillSource& source : sources) {
    ids.push_back(source.ID);
    for (std::string_view target : kWorkspaceSyncTargets)
      TRY(materializeProjectLocal(write, target, source));
  }
  TRY(writeProjectSettingStrict(write.layout.workDir(), "skills", ids, ProjectLocal::Yes));
  return nullptr;
}

}  // namespace

std::string workspaceSyncBackupRecordPath(const RuntimeLayout& layout) {
  return base::JoinPath({layout.runtimeRoot(), ".workspace-sync-backup.json"});
}

base::Result<std::string> syncWorkspaceProjectLocal(
    const base::Context& ctx, const RuntimeLayout& layout,
    const std::vector<workspaceSkillSource>& sources) {
  // Read before the recovery, which adds what it puts back.
  workspaceSyncLedger ledger = workspaceSyncLedger::Load(ledgerPath(layout));
  auto recovered = recoverInterruptedSync(ctx, layout, ledger);
  if (!recovered)
    return base::Fail(
        base::Errorf("workspace Skill synchronization blocked: %w", recovered.error()));
  auto transaction = workspaceSyncTransaction::Begin(ctx, projectLocalPaths(layout),
                                                     workspaceSyncBackupRecordPath(layout));
  if (!transaction)
    return base::Fail(
        withNotice(base::Errorf("workspace Skill synchronization blocked: %w", transaction.error()),
                   *recovered));
  base::Error failure = withChangesListed(*transaction, [&] {
    return writeProjectLocalSkills({ctx, layout, *transaction, ledger}, sources);
  });
  // Saved before the backups go: a kill in between undoes what the ledger then names, which
  // it keeps naming beside what was there before.
  if (!failure) failure = ledger.Save(transaction->changes().listed());
  if (!failure) return *recovered;
  return base::Fail(
      withNotice(rollBackProjectLocal(layout, *transaction, ledger, failure), *recovered));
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
