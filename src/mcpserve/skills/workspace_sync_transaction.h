// What a default-mode workspace synchronisation may change, recorded before it changes
// anything: each target's Skill cache pointer and the small files it rewrites (held whole
// in memory), so a failure can put every one of them back.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/result.h"
#include "mcpserve/skills/workspace_skill_pointer.h"

namespace mcpserve {

class RuntimeLayout;

// One file as it was: missing, a folder (left alone on restore), or a regular file's
// bytes and permission bits.
struct workspaceSyncFileSnapshot {
  std::string Path{};  // Cleaned.
  bool Exists = false;
  bool Directory = false;
  mode_t Mode = 0;
  std::string Data{};

  // Writes the saved bytes and mode back, or removes a file that did not exist; a folder
  // on either side is left alone. Fails with "refusing to restore through symlink:
  // <path>" or a writer's or system call's failure.
  base::Error restore() const;
};

// Records a file's state. Makes its missing parent folders (0700, no link on the way).
// Fails with the walk's failure, "refusing to snapshot symlink during workspace
// synchronization: <path>", "workspace synchronization artifact is not a regular file:
// <path>" or the read's failure.
base::Result<workspaceSyncFileSnapshot> snapshotWorkspaceSyncFile(std::string_view path);

// The files a synchronisation rewrites for one target, in order, without repeats: its
// catalogue, T/installed, its MCP configuration file (left out for grok and devin when
// the home folder is unknown, so nothing is made relative to the current directory), for
// devin T/agent-config.json, its runtime plugin manifest and hooks file, and for claude
// and cursor-agent T/plugin/.mcp.json.
std::vector<std::string> workspaceSyncArtifactPaths(const RuntimeLayout& layout,
                                                    std::string_view target);

struct atomicWorkspaceSyncTransaction {
  std::vector<workspaceSkillPointerSnapshot> Pointers;
  std::vector<workspaceSyncFileSnapshot> Files;

  base::Error addFile(std::string_view path);
  // Restores the pointers and then the files, each list last to first, trying every one;
  // the failures joined, or null.
  base::Error restore() const;
};

// Prepares each target's pointer and snapshots its artifact files, then `extraFiles`.
// On failure what was recorded so far is restored and the failure returned (a legacy
// folder already exchanged stays behind its new pointer).
base::Result<atomicWorkspaceSyncTransaction> beginAtomicWorkspaceSync(
    const RuntimeLayout& layout, const std::vector<std::string_view>& targets,
    const std::vector<std::string>& extraFiles);

}  // namespace mcpserve
