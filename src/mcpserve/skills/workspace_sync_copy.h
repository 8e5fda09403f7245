// Copying a file or a folder with everything in it, for the project-local synchronisation's
// backups and their restore, without following a link anywhere.
#pragma once

#include <string_view>

#include "base/error.h"

namespace base {
class Context;
}

namespace mcpserve {

// Copies `source` to `destination` without following a link anywhere: a folder with its
// entries in name order (then given the source's permission bits), a file read whole and
// written with its permission bits. Missing parent folders of the destination are made.
// Below the two paths the copy works relative to the folders it holds open, one on each
// side, climbing back through checked "..": a tree deeper or with longer paths than the
// system takes whole is copied like any other, in time linear in its size. Fails with
// "refusing to copy symlink during workspace transaction: <source>", "refusing to mutate
// symlink: <destination>", the path checks', the reader's ("read source is not a regular
// file: ..." for a pipe or device), "copy <path>: the folder was moved while it was copied",
// a system call's failure, or ctx.Err() (checked before each entry) once the call's context
// has ended; what was copied before it stays.
base::Error copyPath(const base::Context& ctx, std::string_view source,
                     std::string_view destination);

}  // namespace mcpserve
