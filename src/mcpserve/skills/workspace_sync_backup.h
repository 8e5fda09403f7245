// The backups a project-local workspace synchronisation takes before it writes into the
// work directory: every path it may touch copied into a private temporary folder, and
// copied back when the synchronisation fails. A record beside the synchronisation's lock
// names the backups while they exist, so a process killed mid-way leaves what the next
// call needs to put the work directory back and remove them.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/error.h"
#include "base/result.h"

namespace base {
class Context;
namespace json {
class Writer;
}
}  // namespace base

namespace mcpserve {

// What restore() fails with, before touching anything, when a backup it needs is gone.
extern const base::Error ErrWorkspaceSyncBackupsMissing;

// One backed-up path.
struct workspaceSyncSnapshot {
  std::string Path;    // Cleaned.
  std::string Backup;  // Its copy in the backup folder, "<folder>/<index>".
  bool Exists = false;
  bool Dir = false;
  mode_t Mode = 0;

  bool operator==(const workspaceSyncSnapshot&) const = default;
  void WriteJSON(base::json::Writer& writer) const;
  static base::Result<workspaceSyncSnapshot> FromJSON(const nlohmann::json& value);
};

// The backups of one project-local synchronisation. Its folder, made by mkdtemp (0700, new)
// in the platform's temporary folder with that folder's links resolved, is named by a
// record (0600) at the path the owner gives, and both are removed when the owner goes.
// Move-only.
class workspaceSyncTransaction {
 public:
  // Makes the backup folder, records it, and backs up each path once, in order (a repeat
  // is skipped); each path's missing parent folders are made. Once all are copied the
  // record says the work directory may change from then on. Fails with the failure to
  // resolve the temporary folder, mkdtemp's, the record's, a path check's, a copy's, or
  // ctx.Err() once the call's context has ended; the backup folder and record are then gone.
  static base::Result<workspaceSyncTransaction> Begin(const base::Context& ctx,
                                                      const std::vector<std::string>& paths,
                                                      std::string recordPath);

  // The backups an interrupted synchronisation recorded at `recordPath`; nullopt when there
  // is no record. Fails when the record cannot be read or does not name a backup folder of
  // this kind in the temporary folder and, once copied, exactly `paths`.
  static base::Result<std::optional<workspaceSyncTransaction>> Recover(
      const std::vector<std::string>& paths, std::string recordPath);

  workspaceSyncTransaction(workspaceSyncTransaction&& other) noexcept;
  workspaceSyncTransaction& operator=(workspaceSyncTransaction&&) = delete;
  workspaceSyncTransaction(const workspaceSyncTransaction&) = delete;
  workspaceSyncTransaction& operator=(const workspaceSyncTransaction&) = delete;
  ~workspaceSyncTransaction();

  // Puts every path back, last to first: removed with everything in it, then, when it
  // existed, copied back from its backup and given its permission bits. Every entry is
  // tried; the first failure is returned. Not bounded by any call's context: a restore
  // left half done would lose what it had removed. First checks that the backup of every
  // path that existed is there, a folder or a file as the path was: otherwise nothing is
  // touched and the failure is "backups to restore are missing, nothing was restored:
  // <backup> (of <path>), ..." (ErrWorkspaceSyncBackupsMissing), or the failure to look.
  base::Error restore() const;

  // Gives up backups that cannot be restored: the record is renamed to `asidePath`, where
  // it stays for the user together with whatever backups are left, and the next call finds
  // no record to act on. Fails with the walk's or the rename's failure; the record then
  // stays where it was.
  base::Error setAside(const std::string& asidePath);

  // Whether the work directory may have changed since the backups were taken, so that an
  // interrupted synchronisation needs restore() and not only discard().
  bool mayHaveChanged() const { return mayHaveChanged_; }

  // Records that the backups are no longer needed, then removes the backup folder and the
  // record; the destructor does it too, dropping the failure. Fails with the record's or
  // the removal's failure.
  base::Error discard();

  // Gives up the backups without removing them, for the next call to recover.
  void keep() { root_.clear(); }

  const std::string& root() const { return root_; }
  const std::vector<workspaceSyncSnapshot>& entries() const { return entries_; }

 private:
  workspaceSyncTransaction(std::string root, std::string recordPath)
      : root_(std::move(root)), recordPath_(std::move(recordPath)) {}
  base::Error add(const base::Context& ctx, std::string_view path);
  base::Error writeRecord() const;

  std::string root_;  // "" once moved from, discarded or kept.
  std::string recordPath_;
  bool mayHaveChanged_ = false;
  std::vector<workspaceSyncSnapshot> entries_;
};

}  // namespace mcpserve
