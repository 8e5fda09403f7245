// Walking a tree relative to its open folders: the walk holds one folder at a time,
// whatever the depth, lists it from the start on a descriptor of its own, and climbs back
// through "..", checked to reach the very folder it came down from, so a tree moved
// meanwhile is never walked on elsewhere. Paths serve only to name places in failures,
// so no path limit of the system applies.
#pragma once

#include <dirent.h>
#include <sys/types.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"
#include "base/system/fd.h"

namespace mcpserve {

// Which folder a descriptor holds.
struct FolderIdentity {
  dev_t device = 0;
  ino_t inode = 0;
  bool operator==(const FolderIdentity&) const = default;
};

// The identity of the folder held as `fd` (at `path`, named in the failure "stat <path>: ...").
base::Result<FolderIdentity> identifyFolder(int fd, const std::string& path);

// The identities of the folder at the absolute `folder` and of each folder above it, up to
// "/". A bind mount or a link may show a folder under another path: the same device and
// inode are the same folder. Fails with "stat <path>: ...".
base::Result<std::vector<FolderIdentity>> identitiesUpFrom(const std::string& folder);

// Opens the parent of the folder held as `folder` through ".." (readable, so it can be
// listed); nullopt when it is not `parent`, at `parentPath`: the tree was moved during the
// walk. Fails with "open <parentPath>: ..." or "stat <parentPath>: ...".
base::Result<std::optional<base::UniqueFd>> climbToParent(int folder, const FolderIdentity& parent,
                                                          const std::string& parentPath);

// `folder`/`name` for a clean `folder` and a name read from a listing (no "/", never "."
// or ".."): cleaning the whole path again at every step would make a deep walk quadratic.
std::string childPath(const std::string& folder, const std::string& name);

// The folder above a clean absolute `path`, cut at its last "/".
std::string parentPath(const std::string& path);

struct closeFolderListing {
  void operator()(DIR* listing) const { ::closedir(listing); }
};
using FolderListing = std::unique_ptr<DIR, closeFolderListing>;

// A listing of the folder held as `folder` (at `path`), read from the start on a
// descriptor of its own, so `folder` stays as it is. Fails with "open <path>: ...".
base::Result<FolderListing> listFolder(int folder, const std::string& path);

// The entry names of the folder held as `folder` (at `path`), without "." and "..", in
// reverse name order, so that taking them from the back visits them in name order. Fails
// with "open <path>: ..." or "read directory <path>: ...".
base::Result<std::vector<std::string>> namesLastFirst(int folder, const std::string& path);

// Opens the folder `name` below the held `folder` (at `path` in failures), readable and
// never through a link: a link or a file there fails with "open <path>: ...".
base::Result<base::UniqueFd> openFolderBelow(int folder, const std::string& name,
                                             const std::string& path);

}  // namespace mcpserve
