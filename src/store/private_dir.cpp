/*
 * Makes and checks owner-private folders. ensurePrivateDir walks the absolute path's prefixes from
 * the root down, creating missing ones with mode 0700 and requiring each to be a directory. It
 * then fixes the final folder's mode through a no-follow descriptor and verifies mode and owner.
 * ensureNoSymlinkParents is a read-only walk that passes over missing components.
 */
#include "store/private_dir.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>

#include "base/sprintf.h"
#include "base/system/fd.h"
#include "base/system/os_error.h"
#include "base/system/path.h"
#include "store/operations.h"
#include "store/path_status.h"
#include "store/validation.h"

namespace store {
namespace {

// The status of one component on the way to a private folder, creating it when
// missing.
base::Result<struct stat> inspectOrCreate(const std::string& current) {
  auto status = lstatPath(current);
  // Only a missing entry is created. EEXIST means something appeared between the lstat and the
  // mkdir, and the second lstat reports whatever is there now.
  if (!status && base::IsErrno(status.error(), ENOENT)) {
    if (::mkdir(current.c_str(), 0700) != 0 && errno != EEXIST)
      return base::Fail(base::Errorf("store: create directory %s: %w", current,
                                     base::PathError("mkdir", current, errno)));
    status = lstatPath(current);
  }
  if (!status)
    return base::Fail(base::Errorf("store: inspect directory %s: %w", current, status.error()));
  return status;
}

// Sets the folder's bits to 0700 through a descriptor opened without following a
// link, so a folder swapped for a link after the walk is not what gets changed.
base::Error protectDirectory(const std::string& folder) {
  auto fd = base::OpenNoFollow(folder, O_RDONLY | O_DIRECTORY);
  if (!fd) return base::Errorf("store: protect directory %s: %w", folder, fd.error());
  if (::fchmod(fd->Get(), 0700) != 0)
    return base::Errorf("store: protect directory %s: %w", folder,
                        base::PathError("chmod", folder, errno));
  return nullptr;
}

}  // namespace

base::Error ensureOwnershipParent(const std::string& path) {
  const std::string folder = base::DirPath(path);
  // DirPath of a bare file name is ".", so no folder is made private; only the path's parents are
  // checked for links.
  if (folder == ".") return ensureNoSymlinkParents(path);
  return ensurePrivateDir(folder);
}

base::Error ensurePrivateDir(const std::string& folder) {
  if (folder.empty()) return base::New("store: empty directory path");
  auto absolute = base::AbsolutePath(folder);
  if (!absolute) return base::Errorf("store: resolve directory: %w", absolute.error());
  for (const std::string& current : pathPrefixes(*absolute)) {
    struct stat status = TRY(inspectOrCreate(current));
    // lstat does not follow links, so a component that is a symbolic link fails this check as not
    // a directory.
    if (!S_ISDIR(status.st_mode))
      return invalidStoreBranch("private_directory", "posix_path_component",
                                "store: directory component %s is not a directory", {current});
    // Parents are only checked for their kind. For "/a/b", "/a" passes on and only "/a/b" gets its
    // mode set and checked.
    if (current != *absolute) continue;
    TRY(protectDirectory(current));
    return checkPrivateDirectory(current);
  }
  // Reached only when the path has no prefixes, as for "/", so nothing is checked.
  return nullptr;
}

base::Error checkPrivateDirectory(const std::string& folder) {
  auto status = lstatPath(folder);
  if (!status)
    return base::Errorf("store: inspect private directory %s: %w", folder, status.error());
  if (!S_ISDIR(status->st_mode))
    return base::Errorf("store: private directory %s is not a directory", folder);
  // Only the permission bits are compared. Setuid, setgid and sticky bits fall outside the 0777
  // mask.
  const unsigned perm = status->st_mode & 0777;
  if (perm != 0700)
    return invalidStoreBranch("directory_mode", "posix_directory_mode",
                              "store: private directory %s has mode %s, want 0700",
                              {folder, octalMode(perm)});
  // The owner is compared with the uid from the Ops slot, so a substituted implementation decides
  // who counts as the current user.
  if (status->st_uid != Ops().EffectiveUID())
    return base::Errorf("store: private directory %s is not owned by the current user", folder);
  return nullptr;
}

base::Error ensureNoSymlinkParents(const std::string& path) {
  const std::string absolute = TRY(base::AbsolutePath(path));
  // DirPath drops the last element, so the target itself is never inspected.
  for (const std::string& current : pathPrefixes(base::DirPath(absolute))) {
    auto status = lstatPath(current);
    // A missing component is passed over: the walk continues with the deeper prefixes, which lstat
    // will also report missing.
    if (!status && base::IsErrno(status.error(), ENOENT)) continue;
    if (!status) return status.error();
    if (S_ISLNK(status->st_mode))
      return invalidStoreBranch("symlink", "posix_parent_symlink",
                                "store: refusing symlink directory %s", {current});
    if (!S_ISDIR(status->st_mode))
      return invalidStoreBranch("private_directory", "posix_parent_component",
                                "store: path component %s is not a directory", {current});
  }
  return nullptr;
}

}  // namespace store
