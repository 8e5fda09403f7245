// The checked place of one entry, shared by the path checks and the safe reader and
// writer: its folder held open and its name in it, so the operation that follows the
// check acts relative to the folder that was checked.
#pragma once

#include <sys/types.h>

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "mcpserve/files/safe_paths.h"

namespace mcpserve {

struct MadeFolder;

enum class EntryKind { Absent, Link, Folder, Regular, Special };

struct SafeEntry {
  SafeFolder folder;
  std::string name;  // The last element of `path`; "/" for the root itself.
  std::string path;  // Absolute and cleaned.
};

// What `name` in `folder` is, without following a link; a failure to look reads
// "lstat <path>: ...".
base::Result<EntryKind> lookAtEntry(int folder, const std::string& name, const std::string& path);

// A path's folder walked and its entry looked at without following a link.
struct LookedAtEntry {
  std::optional<SafeEntry> entry{};  // Absent when a folder on the way is missing.
  EntryKind kind = EntryKind::Absent;
  mode_t mode = 0;  // The entry's permission bits.
};

// Walks the path's folder (making missing ones when `create` says so) and looks at the
// entry. Fails with the walk's or the look's failure.
base::Result<LookedAtEntry> lookAtPath(std::string_view path, CreateFolders create);

// The refusal of a write target of this kind ("refusing to write through symlink: <path>",
// "write destination is not a regular file: <path>"); null for a regular file or none.
base::Error refuseWriteTarget(EntryKind kind, const std::string& path);

// validateSafeWriteTarget keeping the target's folder open.
base::Result<SafeEntry> openWriteTarget(std::string_view path);

// validateSafeReadTarget keeping the source's folder open; nullopt when the source or a
// folder on its way is missing.
base::Result<std::optional<SafeEntry>> openReadSource(std::string_view path);

// Makes the missing folder `name` in the held `folder` (at `path`) so that it can be told
// from one made there by anyone else: under a fresh temporary name beside it
// (isFolderTemporaryName), 0700 as the creation mask allows; `beforePlacing` is told which
// folder it is, and only then is it moved to `name`, never over anything, so that a kill at
// any moment leaves at most an empty temporary folder beside it. Where the move is refused
// (an append-only folder, which also keeps the temporary folder, or a file system without a
// rename that replaces nothing) it is made at `name` itself and `beforePlacing` told right
// after. Gives false, having made nothing, when an entry stands at `path` by then. Fails with
// `beforePlacing`'s failure (the temporary folder then removed), or the failure to make,
// look at or move it. Blocks on the file system only.
base::Result<bool> placeNewFolder(
    int folder, const std::string& name, const std::string& path,
    const std::function<base::Error(const MadeFolder&)>& beforePlacing);

}  // namespace mcpserve
