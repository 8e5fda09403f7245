// What one backup of a project-local synchronisation holds, entry by entry: recorded as the
// backup is taken, and checked against what the backup holds before anything is put back
// from it, so that a backup emptied or changed since is never restored over the user's files.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <map>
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

struct SafeFolder;

// One entry of a backup, in the copy's order (the backed-up path itself first, a folder
// before its entries, entries in name order).
struct workspaceSyncBackupEntry {
  std::int64_t Parent = -1;  // The index of its folder; -1 for the backed-up path itself.
  std::string Name{};        // "" for the backed-up path itself.
  std::string Kind{};        // "folder" or "file" (what a walk finds may also be "link" or
                             // "special").
  mode_t Mode = 0;           // The original's permission bits; the backup's own are private.
  std::uint64_t Size = 0;    // A file's bytes.
  std::string SHA256{};      // A file's digest, in lower-case hexadecimal.

  bool operator==(const workspaceSyncBackupEntry&) const = default;
  void WriteJSON(base::json::Writer& writer) const;
  static base::Result<workspaceSyncBackupEntry> FromJSON(const nlohmann::json& value);
};

// Copies `path` (which exists) to `backup` with permission bits only we can use (0700
// folders, 0600 files), so that the backup can always be read and removed again, and gives
// its entries with the original's permission bits. Fails as copyPath fails.
base::Result<std::vector<workspaceSyncBackupEntry>> backUpPath(const base::Context& ctx,
                                                               std::string_view path,
                                                               std::string_view backup);

// The entries `backup` holds now, listed and read as backUpPath recorded them, with the
// permission bits it finds (a backup's own are private); a link or anything else that is
// neither a file nor a folder is listed as "link" or "special", never followed or read.
// Blocks on the file system. Fails with "lstat <backup>: ..." when it is missing, or the
// walk's or a read's failure.
base::Result<std::vector<workspaceSyncBackupEntry>> listBackup(std::string_view backup);

// The entries by their place below the path they were listed from: "" for the path itself,
// "/<name>" below it, "/<name>/<name>" below that, and so on.
std::map<std::string, const workspaceSyncBackupEntry*> backupEntriesByPlace(
    const std::vector<workspaceSyncBackupEntry>& entries);

// Whether the entry `name` of the held `folder` is a file holding exactly the bytes and
// permission bits `recorded` names, looked at without following a link. Fails with the
// read's failure.
base::Result<bool> holdsRecordedFile(const SafeFolder& folder, const std::string& name,
                                     const workspaceSyncBackupEntry& recorded);

// How `found` differs from `recorded` (permission bits aside), entry by entry:
// "<backup>/<name> is missing", "... has changed", "... was not backed up", joined by ", "
// and cut after a few with "and N more"; "" when they are the same.
std::string backupDifferences(const std::vector<workspaceSyncBackupEntry>& recorded,
                              const std::vector<workspaceSyncBackupEntry>& found,
                              std::string_view backup);

}  // namespace mcpserve
