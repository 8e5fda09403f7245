// Copying a file or a folder with everything in it, for the project-local synchronisation's
// backups, without following a link anywhere.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/result.h"

namespace base {
class Context;
}

namespace mcpserve {

// Files copied are held whole in memory, one at a time, up to this size.
constexpr std::size_t kWorkspaceSyncCopyLimit = 128 << 20;

// One entry as copyPath is about to copy it. Entries come in the copy's order: the copied
// path itself first, a folder before its entries, the entries of a folder in name order.
struct copiedEntry {
  std::size_t index = 0;              // In that order.
  std::optional<std::size_t> parent;  // The index of its folder; none for the path itself.
  std::string_view name;              // "" for the path itself.
  bool folder = false;
  mode_t mode = 0;                    // The source's permission bits.
  const std::string* data = nullptr;  // A file's bytes; null for a folder.
};

// Given each entry before its copy is made, gives the permission bits the copy ends with,
// or a failure that stops the copy there.
using copyModes = std::function<base::Result<mode_t>(const copiedEntry&)>;

// Copies `source` to `destination` without following a link anywhere: a folder with its
// entries in name order (then given its permission bits), a file read whole and written
// with its permission bits; the bits are the source's, or those `modes` gives when given.
// Missing parent folders of the destination are made.
// Below the two paths the copy works relative to the folders it holds open, one on each
// side, climbing back through checked "..": a tree deeper or with longer paths than the
// system takes whole is copied like any other, in time linear in its size. Fails with
// "refusing to copy symlink during workspace transaction: <source>" (or "named pipe",
// "socket", "device" in place of "symlink": only files and folders are copied),
// "refusing to mutate symlink: <destination>", "refusing to copy <folder> into itself: the
// copy is made inside it" (the same folder under another path, a bind mount say), the path
// checks', the reader's,
// "copy <path>: the folder was moved while it was copied",
// `modes`' failure, a system call's failure, or, once the call's context has ended (checked
// before each entry, so its deadline bounds a copy of any size), "copy stopped before
// <path>, <N> entries copied: " and ctx.Err(); what was copied before it stays.
base::Error copyPath(const base::Context& ctx, std::string_view source,
                     std::string_view destination, const copyModes& modes = {});

}  // namespace mcpserve
