// The project-local mode of sync_workspace: the Skills written into the project-local Skill
// roots inside the work directory, with every path it may touch backed up first and put
// back on failure. It adds and overwrites, never deletes a Skill, and writes no MCP entry,
// catalogue or failure marker.
#pragma once

#include <vector>

#include "base/error.h"
#include "mcpserve/skills/skill_bundle.h"

namespace base {
class Context;
}

namespace mcpserve {

class RuntimeLayout;

// First puts back and removes what a killed earlier synchronisation left (its backups,
// named by R/.workspace-sync-backup.json). When those backups cannot be verified against
// their record (some gone or changed, the backup folder no longer our private folder, a
// record that names other backups or none with digests) it changes nothing, sets the
// record aside as R/.workspace-sync-backup.unrestored.json (or "-2", "-3", ... before
// ".json" when that is taken: every record set aside is kept, for the user, with the
// backups that are left) and fails "blocked" saying what did not match, so that the next
// call proceeds. When a path cannot be put back (something in it that cannot be changed),
// it puts back all the others, keeps the backups and record and fails "blocked" naming
// the path and saying that the next call restores them first. Then backs up the project-local Skill
// roots, W/plugins, W/.agents/plugins, W/.cursor/rules and the project-local settings file; makes
// each root; materializes every source into every target with the project-local extras; sets the
// project-local "skills". Fails with "workspace Skill synchronization blocked: <cause>" when the
// earlier synchronisation cannot be put back or the backups cannot be taken (nothing
// written; a synced folder holding a named pipe, socket or device is refused so, naming
// it), or, after restoring the backups and emptying "skills", "workspace Skill
// synchronization failed: <cause>" (with "(rollback failed: <each path not restored and
// why>; its backups stay in <folder> and the next synchronization restores them first)"
// when a path could not be put back: the backups and record then stay); the call's context ending
// while backing up or writing is such a cause. Must run under the workspace synchronisation lock.
base::Error syncWorkspaceProjectLocal(const base::Context& ctx, const RuntimeLayout& layout,
                                      const std::vector<workspaceSkillSource>& sources);

// After a failed project-local synchronisation: every project-local Skill root made when
// missing, and "skills" set to [] in the project-local settings (other keys kept; 0600 for
// a new file, the file's own permission bits otherwise). A settings path that is a link or
// not a regular file is left alone. Failures are given back for the caller to drop.
base::Error clearProjectLocalSyncFailure(const RuntimeLayout& layout);

}  // namespace mcpserve
