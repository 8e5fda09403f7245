/*
 * Records, before a workspace synchronisation changes anything, the state of each file it may
 * rewrite, so that a failure can put them back. snapshotWorkspaceSyncFile captures one path:
 * absent, a folder, or a regular file's bytes and mode. workspaceSyncArtifactPaths names a
 * target's files, and beginAtomicWorkspaceSync snapshots them after preparing each target's Skill
 * pointer. The transaction's restore walks both lists backwards, so the newest record is undone
 * first.
 */
#include "mcpserve/skills/workspace_sync_transaction.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "base/sprintf.h"
#include "base/system/os_error.h"
#include "base/system/path.h"
#include "mcpserve/files/guarded_files.h"
#include "mcpserve/files/safe_paths.h"
#include "mcpserve/files/safe_paths_internal.h"
#include "mcpserve/files/safe_write.h"
#include "mcpserve/runtime/runtime_layout.h"

namespace mcpserve {

base::Result<workspaceSyncFileSnapshot> snapshotWorkspaceSyncFile(std::string_view path) {
  // Every later step works on the cleaned absolute path, which is also what the snapshot stores.
  std::string cleaned = TRY(base::AbsolutePath(path));
  // The parent folders are made (the grok and devin folders in the home, say); the entry
  // itself is judged below, so a link there gets its own refusal.
  TRY(ensureSafeDirectory(base::DirPath(cleaned)));
  // CreateFolders::No: only the parents were made above; the entry itself must not be created just
  // by looking at it.
  LookedAtEntry looked = TRY(lookAtPath(cleaned, CreateFolders::No));
  workspaceSyncFileSnapshot snapshot{.Path = cleaned};
  switch (looked.kind) {
    case EntryKind::Absent:
      return snapshot;
    case EntryKind::Link:
      return base::Fail(base::Errorf(
          "refusing to snapshot symlink during workspace synchronization: %s", cleaned));
    case EntryKind::Folder:
      snapshot.Exists = snapshot.Directory = true;
      snapshot.Mode = looked.mode;
      return snapshot;
    case EntryKind::Special:
      return base::Fail(
          base::Errorf("workspace synchronization artifact is not a regular file: %s", cleaned));
    case EntryKind::Regular:
      break;
  }
  // The read can still find nothing, for example when the file vanished after the look; the
  // snapshot then records it as absent, so a restore removes whatever appears there.
  std::optional<std::string> data = TRY(readSafeFile(cleaned, kGuardedFileLimit));
  snapshot.Exists = data.has_value();
  snapshot.Mode = looked.mode;
  snapshot.Data = std::move(data).value_or("");
  return snapshot;
}

base::Error workspaceSyncFileSnapshot::restore() const {
  LookedAtEntry looked = TRY(lookAtPath(Path, CreateFolders::No));
  if (looked.kind == EntryKind::Link)
    return base::Errorf("refusing to restore through symlink: %s", Path);
  // A folder recorded at snapshot time, or one found now, is never rewritten or removed.
  if (Directory || looked.kind == EntryKind::Folder) return nullptr;
  if (Exists) return safeWriteFile(Path, Data, Mode);
  // Absent when snapshotted and absent now: nothing to undo.
  if (looked.kind == EntryKind::Absent) return nullptr;
  // Removal goes through the held parent folder's descriptor rather than the path, so a link
  // swapped in above cannot redirect it; ENOENT means it is already gone.
  if (::unlinkat(looked.entry->folder.fd.Get(), looked.entry->name.c_str(), 0) != 0 &&
      errno != ENOENT)
    return base::PathError("remove", Path, errno);
  return nullptr;
}

std::vector<std::string> workspaceSyncArtifactPaths(const RuntimeLayout& layout,
                                                    std::string_view target) {
  std::string root = layout.targetRoot(target);
  std::vector<std::string> paths{layout.skillCatalogPath(target),
                                 base::JoinPath({root, "installed"})};
  bool inHome = target == "grok" || target == "devin";
  // For grok and devin the configuration lives in the home folder, so with an empty home the path
  // is skipped rather than resolved against the current directory.
  if (!inHome || !layout.home().empty()) paths.push_back(layout.mcpConfigPath(target));
  if (target == "devin") paths.push_back(base::JoinPath({root, "agent-config.json"}));
  // An empty manifest path means the target has no runtime plugin, so neither it nor its hooks
  // file is recorded.
  if (std::string manifest = layout.pluginManifestPath(target); !manifest.empty()) {
    paths.push_back(manifest);
    paths.push_back(base::JoinPath({root, "plugin", "hooks", "hooks.json"}));
  }
  if (target == "claude" || target == "cursor-agent")
    paths.push_back(base::JoinPath({root, "plugin", ".mcp.json"}));
  // Keeps the first occurrence of each path in its original order, so a file is snapshotted once.
  std::vector<std::string> unique;
  for (std::string& path : paths)
    if (std::find(unique.begin(), unique.end(), path) == unique.end())
      unique.push_back(std::move(path));
  return unique;
}

base::Error atomicWorkspaceSyncTransaction::addFile(std::string_view path) {
  Files.push_back(TRY(snapshotWorkspaceSyncFile(path)));
  return nullptr;
}

base::Error atomicWorkspaceSyncTransaction::restore() const {
  std::vector<base::Error> failures;
  for (auto pointer = Pointers.rbegin(); pointer != Pointers.rend(); ++pointer)
    if (base::Error err = restoreWorkspaceSkillPointer(*pointer)) failures.push_back(err);
  for (auto file = Files.rbegin(); file != Files.rend(); ++file)
    if (base::Error err = file->restore()) failures.push_back(err);
  if (failures.empty()) return nullptr;
  return base::Join(std::move(failures));
}

base::Result<atomicWorkspaceSyncTransaction> beginAtomicWorkspaceSync(
    const RuntimeLayout& layout, const std::vector<std::string_view>& targets,
    const std::vector<std::string>& extraFiles) {
  atomicWorkspaceSyncTransaction transaction;
  // TRY returns from this lambda, not from the function, so any failure still reaches the cleanup
  // below.
  auto record = [&]() -> base::Error {
    for (std::string_view target : targets) {
      // A pointer is appended only once it is prepared, so restore sees only complete records.
      transaction.Pointers.push_back(TRY(prepareWorkspaceSkillPointer(layout, target)));
      for (const std::string& path : workspaceSyncArtifactPaths(layout, target))
        TRY(transaction.addFile(path));
    }
    for (const std::string& path : extraFiles) TRY(transaction.addFile(path));
    return nullptr;
  };
  if (base::Error err = record()) {
    // Only what was recorded is put back, and it was not changed yet: the begin's own
    // failure is what the caller reports.
    (void)transaction.restore();
    // The error from recording wins; any failure of the restore itself is dropped.
    return base::Fail(err);
  }
  return transaction;
}

}  // namespace mcpserve
