// The backups a project-local workspace synchronisation takes before it writes into the
// work directory: every path it may touch copied into a private temporary folder, and
// copied back when the synchronisation fails.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/result.h"

namespace mcpserve {

// Copies `source` to `destination` without following a link anywhere: a folder with its
// entries in name order (then given the source's permission bits), a file read whole and
// written with its permission bits. Missing parent folders of the destination are made.
// Fails with "refusing to copy symlink during workspace transaction: <source>", the path
// checks', the reader's ("read source is not a regular file: ..." for a pipe or device) or
// a system call's failure; what was copied before it stays.
base::Error copyPath(std::string_view source, std::string_view destination);

// One backed-up path.
struct workspaceSyncSnapshot {
  std::string Path;    // Cleaned.
  std::string Backup;  // Its copy in the backup folder, "<folder>/<index>".
  bool Exists = false;
  bool Dir = false;
  mode_t Mode = 0;
};

// The backups of one project-local synchronisation. Its folder, made by mkdtemp (0700, new)
// in the platform's temporary folder with that folder's links resolved, is removed with
// everything in it when the owner goes. Move-only.
class workspaceSyncTransaction {
 public:
  // Makes the backup folder and backs up each path once, in order (a repeat is skipped);
  // each path's missing parent folders are made. Fails with the failure to resolve the
  // temporary folder, mkdtemp's, a path check's or a copy's; the backup folder is then gone.
  static base::Result<workspaceSyncTransaction> Begin(const std::vector<std::string>& paths);

  workspaceSyncTransaction(workspaceSyncTransaction&& other) noexcept;
  workspaceSyncTransaction& operator=(workspaceSyncTransaction&&) = delete;
  workspaceSyncTransaction(const workspaceSyncTransaction&) = delete;
  workspaceSyncTransaction& operator=(const workspaceSyncTransaction&) = delete;
  ~workspaceSyncTransaction();

  // Puts every path back, last to first: removed with everything in it, then, when it
  // existed, copied back from its backup and given its permission bits. Every entry is
  // tried; the first failure is returned.
  base::Error restore() const;

  const std::string& root() const { return root_; }
  const std::vector<workspaceSyncSnapshot>& entries() const { return entries_; }

 private:
  explicit workspaceSyncTransaction(std::string root) : root_(std::move(root)) {}
  base::Error add(std::string_view path);

  std::string root_;  // "" once moved from.
  std::vector<workspaceSyncSnapshot> entries_;
};

}  // namespace mcpserve
