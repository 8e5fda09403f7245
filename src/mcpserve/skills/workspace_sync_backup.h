// The backups a project-local workspace synchronisation takes before it writes into the
// work directory: every path it may touch copied into a private temporary folder, and its
// own changes undone from them when the synchronisation fails. A record beside the
// synchronisation's lock names the backups while they exist, every entry with its kind,
// size and digest, and a list beside the backups names each change as it is made, so a
// process killed mid-way leaves what the next call needs to undo them and remove the
// backups; nothing is put back that is not what was backed up, and nothing the user
// changed since is undone.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/concurrency/context.h"
#include "base/error.h"
#include "base/result.h"
// Also declares base::json::Writer, named here by reference.
#include "mcpserve/skills/workspace_sync_contents.h"
#include "mcpserve/skills/workspace_sync_undo.h"
#include "mcpserve/skills/workspace_sync_writes.h"

namespace mcpserve {

// What restore() and Recover() fail with, before touching anything, when the backups
// cannot be shown to be what was backed up: the record cannot be read or names other
// backups, the backup folder is not the private folder we made, or a backup differs from
// its record. Retrying cannot help; the record is for setting aside.
extern const base::Error ErrWorkspaceSyncBackupsUnverified;

// What restore() gives as NotRestored when the backups are verified but a change cannot be
// undone (something in the way that cannot be changed): the detail names each such path
// and why. The changes it could undo are undone; the backups are still whole, so a later
// restore, once what stood in the way is gone, can undo the rest.
extern const base::Error ErrWorkspaceSyncNotRestored;

// What a restore came to, once the backups were verified.
struct workspaceSyncRestored {
  // What was kept as found, changed or made since the backups by someone else than the
  // synchronisation (undoWorkspaceSyncChanges): the backups hold what it held before.
  std::vector<std::string> Left{};
  // ErrWorkspaceSyncNotRestored naming the changes that could not be undone; null when
  // every change was.
  base::Error NotRestored{};
};

// One backed-up path.
struct workspaceSyncSnapshot {
  std::string Path;    // Cleaned.
  std::string Backup;  // Its copy in the backup folder, "<folder>/<index>".
  bool Exists = false;
  bool Dir = false;
  mode_t Mode = 0;
  // What the backup holds, when the path existed. A record written before entries were
  // recorded has none, and its backups cannot be checked.
  std::vector<workspaceSyncBackupEntry> Contents{};

  bool operator==(const workspaceSyncSnapshot&) const = default;
  void WriteJSON(base::json::Writer& writer) const;
  static base::Result<workspaceSyncSnapshot> FromJSON(const nlohmann::json& value);
};

// The backups of one project-local synchronisation. Its folder, made by mkdtemp (0700, new)
// in the platform's temporary folder with that folder's links resolved and checked to be
// ours before every use, is named by a record (0600) at the path the owner gives, and both
// are removed when the owner goes, within the time of the call it was made for: what is left
// then is named by a record set aside for later (workspace_sync_leftovers.h). Move-only.
class workspaceSyncTransaction {
 public:
  // Makes the backup folder, records it, and backs up each path once, in order (a repeat
  // is skipped); each path's missing parent folders are made. The backup's own folders and
  // files are 0700 and 0600, the originals' permission bits are in the record. Once all are
  // copied, an empty list of changes is made beside them and the record, with every entry
  // backed up, says the work directory may change from then on. Fails with the failure to resolve
  // the temporary folder, "the temporary folder <folder> lies inside <path>, which the
  // synchronization backs up; ..." before anything is made when the backups would be copied into
  // themselves, mkdtemp's, the folder's check, the record's (one over the size a recovery reads
  // too), a path check's, a copy's, or ctx.Err() once the call's context has ended; the backup
  // folder and record are then gone, or set aside for later as discard() says. `ctx` also
  // bounds discard().
  static base::Result<workspaceSyncTransaction> Begin(const base::Context& ctx,
                                                      const std::vector<std::string>& paths,
                                                      std::string recordPath);

  // The backups an interrupted synchronisation recorded at `recordPath`; nullopt when there
  // is no record. The backup folder may lie in another temporary folder than this call's.
  // Fails with the failure to read the file, or with ErrWorkspaceSyncBackupsUnverified when
  // it does not hold a record, or one naming a backup folder of this kind outside `paths`
  // and, once copied, exactly `paths`. Names that are not UTF-8 are read back byte for byte,
  // and records written before such names were kept so still read. `ctx` bounds discard().
  static base::Result<std::optional<workspaceSyncTransaction>> Recover(
      const base::Context& ctx, const std::vector<std::string>& paths, std::string recordPath);

  workspaceSyncTransaction(workspaceSyncTransaction&& other) noexcept;
  workspaceSyncTransaction& operator=(workspaceSyncTransaction&&) = delete;
  workspaceSyncTransaction(const workspaceSyncTransaction&) = delete;
  workspaceSyncTransaction& operator=(const workspaceSyncTransaction&) = delete;
  ~workspaceSyncTransaction();

  // Puts every path back, last to first, by undoing the synchronisation's own changes as
  // its list of changes names them (undoWorkspaceSyncChanges): an entry that still holds
  // what the synchronisation wrote gets its backed-up bytes and bits back, or goes when it
  // was not there; what it removed comes back, each folder of it told to `putBack` (when
  // set) before it is in place; everything else that differs from its backup (changed, made
  // or removed since by the user) is kept as found and given in Left. A record written
  // before changes were listed undoes nothing and leaves every difference. Every path is
  // tried, whatever another one met. Not bounded by any call's context: a restore left half
  // done would leave the work directory half put back. First checks that the backup folder
  // is still the private folder we made (ours, not open to others, not a link), that the
  // backup of every path that existed holds exactly what was recorded and that the list of
  // changes can be read: otherwise nothing is touched and the failure is "backups to
  // restore cannot be verified, nothing was restored: <what is missing or changed>, ..."
  // (ErrWorkspaceSyncBackupsUnverified). A change that cannot be undone is named in
  // NotRestored, "<path> was not restored: <why>; ..."; the backups are then the only whole
  // copy of what it held, and with anything Left they hold what the user had before: in
  // either case they are for the caller to keep.
  base::Result<workspaceSyncRestored> restore(
      const workspaceSyncFolderPutBack& putBack = nullptr) const;

  // Hears of the synchronisation's changes while a ScopedChangeWitness holds it, listing
  // each one on disk before it is made, so that restore() undoes those and only those. Only
  // for a transaction that Begin made; it must not move while heard through.
  workspaceSyncWriteList& changes() { return *changes_; }

  // Whether the work directory may have changed since the backups were taken, so that an
  // interrupted synchronisation needs restore() and not only discard().
  bool mayHaveChanged() const { return mayHaveChanged_; }

  // Records that the backups are no longer needed, then removes the backup folder (only
  // when it is still the private folder we made: anything else there is left alone) and
  // the record; the destructor does it too, dropping the failure. The removal stops once
  // the context given to Begin or Recover has ended (its deadline included), and the record
  // is then set aside, naming what is left, for removeLeftoverWorkspaceSyncBackups to finish
  // after the call: so no call waits on removing a backup of any size past its time. Fails
  // with the record's, the removal's or the setting aside's failure.
  base::Error discard();

  // Gives up the backups without removing them, for the next call to recover.
  void keep() { root_.clear(); }

  const std::string& root() const { return root_; }
  const std::vector<workspaceSyncSnapshot>& entries() const { return entries_; }
  const std::string& recordPath() const { return recordPath_; }

 private:
  workspaceSyncTransaction(const base::Context& ctx, std::string root, std::string recordPath)
      : ctx_(ctx), root_(std::move(root)), recordPath_(std::move(recordPath)) {}
  base::Error add(const base::Context& ctx, std::string_view path);
  base::Error listChanges();
  base::Result<std::optional<std::vector<workspaceSyncWrite>>> readChanges() const;
  base::Error writeRecord() const;

  base::Context ctx_;  // Bounds discard().
  std::string root_;   // "" once moved from, discarded or kept.
  std::string recordPath_;
  bool mayHaveChanged_ = false;
  bool changesListed_ = false;  // False in a record written before changes were listed.
  std::vector<workspaceSyncSnapshot> entries_;
  std::optional<workspaceSyncWriteList> changes_;  // Made by Begin.
};

// Gives up backups that cannot be restored: the record at `recordPath` is moved to
// `asidePath`, or, when that name is taken by a record set aside before, to the first free
// one of "<stem>-2<extension>", "-3", ..., where it stays for the user together with
// whatever backups are left, and the next call finds no record to act on. Gives the name
// it took. Fails with the walk's, the link's or the removal's failure, or when thousands
// of records are set aside already; the record then stays where it was (after a failed
// removal, under both names).
base::Result<std::string> setAsideWorkspaceSyncRecord(const std::string& recordPath,
                                                      const std::string& asidePath);

}  // namespace mcpserve
