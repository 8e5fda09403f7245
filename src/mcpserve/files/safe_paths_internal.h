// The checked place of one entry, shared by the path checks and the safe reader and
// writer: its folder held open and its name in it, so the operation that follows the
// check acts relative to the folder that was checked.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "mcpserve/files/safe_paths.h"

namespace mcpserve {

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

}  // namespace mcpserve
