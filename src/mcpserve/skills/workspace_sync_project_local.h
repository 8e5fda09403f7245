// The project-local mode of sync_workspace: the Skills written into the project-local Skill
// roots inside the work directory, with every path it may touch backed up first and put
// back on failure. It adds and overwrites, never deletes a Skill, and writes no MCP entry,
// catalogue or failure marker.
#pragma once

#include <string>
#include <vector>

#include "base/error.h"
#include "base/result.h"
#include "mcpserve/skills/skill_bundle.h"

namespace base {
class Context;
}

namespace mcpserve {

class RuntimeLayout;

// First undoes what a killed or failed earlier synchronisation left (its backups, named by
// R/.workspace-sync-backup.json): only its own changes, as its list of changes names them;
// what the user changed or made since is kept (workspaceSyncTransaction::restore). When
// those backups cannot be verified against their record (some gone or changed, the backup
// folder no longer our private folder, a record that names other backups or none with
// digests) it changes nothing, sets the record aside as
// R/.workspace-sync-backup.unrestored.json (or "-2", "-3", ... before ".json" when that is
// taken: every record set aside is kept, for the user, with the backups that are left) and
// fails "blocked" saying what did not match, so that the next call proceeds. When a change
// cannot be undone (something in the way that cannot be changed), it undoes all the
// others, keeps the backups and record and fails "blocked" naming the path, the entries
// kept as the user changed them ("kept as changed since the backups were taken: ...") and
// saying that the next call restores them first. When it kept entries the user changed,
// their backups stay, the record is set aside as above, and the call goes on, its answer
// naming them. Then backs up the project-local Skill roots, W/plugins, W/.agents/plugins,
// W/.cursor/rules and the project-local settings file; makes each root; materializes every
// source into every target with the project-local extras; sets the project-local "skills",
// every change listed before it is made. Where a Skill's file meets an entry of the other
// kind (a file where it now has a folder, a folder where it now has a file) that an earlier
// synchronisation wrote and nobody changed since, that entry, backed up with the rest, is
// listed and replaced (workspace_sync_replace.h); one the user made or changed is kept and
// the call fails naming it. Once it succeeds it records what it wrote in
// R/.workspace-sync-written.json, beside what earlier ones wrote (workspace_sync_ledger.h);
// a rollback or recovery that puts back such a replaced folder records it there too, so
// that it stays the synchronisations' own until the user changes it.
// Its backups go when it returns, as far as the call's time allows; what is left is named
// for removeLeftoverWorkspaceSyncBackups. Gives what the answer is to say of the recovery
// ("[quorbel] warning: an interrupted synchronization was undone, and kept as changed
// since ...: <paths>; their backups stay in <folder>, named by <record>"), "" when it kept
// nothing. Fails with "workspace Skill synchronization blocked: <cause>" when the earlier
// synchronisation cannot be put back or the backups cannot be taken (nothing written; a
// synced folder holding a named pipe, socket or device is refused so, naming it), or,
// after undoing its changes and emptying "skills", "workspace Skill synchronization
// failed: <cause>" with "(rollback failed: <each path not restored and why>; [kept as
// changed ...;] its backups stay in <folder> and the next synchronization restores them
// first)" when a change could not be undone (the backups and record then stay) or
// "(rollback kept as changed ...; their backups stay in <folder>, named by <record>)" when
// it kept what the user changed meanwhile; the call's context ending while backing up or
// writing is such a cause. A failure after a recovery that kept entries carries its words
// on a line of their own. Must run under the workspace synchronisation lock.
base::Result<std::string> syncWorkspaceProjectLocal(
    const base::Context& ctx, const RuntimeLayout& layout,
    const std::vector<workspaceSkillSource>& sources);

// R/.workspace-sync-backup.json: names a project-local synchronisation's backups while it
// holds them; leftover backups are named by records set aside beside it
// (workspace_sync_leftovers.h).
std::string workspaceSyncBackupRecordPath(const RuntimeLayout& layout);

// After a failed project-local synchronisation: every project-local Skill root made when
// missing, and "skills" set to [] in the project-local settings (other keys kept; 0600 for
// a new file, the file's own permission bits otherwise). A settings path that is a link or
// not a regular file is left alone. Failures are given back for the caller to drop.
base::Error clearProjectLocalSyncFailure(const RuntimeLayout& layout);

}  // namespace mcpserve
