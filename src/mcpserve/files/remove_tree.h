// Removing a file or a folder with everything in it without following a symbolic link:
// a link met anywhere is removed as an entry, never entered, so a link planted in a
// folder being removed cannot send the removal elsewhere.
#pragma once

#include <string_view>

#include <string>

#include "base/error.h"

namespace base {
class Context;
}

namespace mcpserve {

struct SafeFolder;

// Removes `path` (a folder with everything in it). Its folder is reached by the
// link-refusing walk; below it every entry is opened relative to its held folder with
// links refused. A folder of ours without its owner's read, write or search permission
// gets them back before it is emptied. A missing path is success. Fails with the walk's failure or
// the first system call's ("unlink <path>: ...", "open <path>: ..."); what was removed before the
// failure stays removed. Blocks on the file system only.
base::Error removeTree(std::string_view path);

// removeTree that gives up once `ctx` has ended (looked at before each entry it removes or
// goes into; an empty folder still goes), so that its deadline bounds a removal of any size:
// fails then with "remove <folder it was in> stopped: " and ctx.Err(), what was removed
// staying removed.
base::Error removeTree(std::string_view path, const base::Context& ctx);

// removeTree of the entry `name` (one element) of a folder already held open, for callers
// that walk a tree relative to its folders; the folder's path only names it in failures.
base::Error removeTreeIn(const SafeFolder& folder, const std::string& name);

}  // namespace mcpserve
