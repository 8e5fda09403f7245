/*
 * Checks for private files. inspectPrivateFD checks a descriptor that is already open: a regular
 * file, mode 0600, owned by the effective user and, if asked, singly linked.
 * rejectExistingDestination runs one lstat on a path about to be written: an absent path passes,
 * and an existing one must be a regular, singly linked file that is not a link.
 */
#include "store/private_file.h"

#include <sys/stat.h>

#include <cerrno>

#include "base/sprintf.h"
#include "base/system/os_error.h"
#include "store/operations.h"
#include "store/path_status.h"
#include "store/validation.h"

namespace store {

base::Error inspectPrivateFD(int fd, const std::string& path, bool singleLink) {
  // fstat describes the file the descriptor refers to, even if the path is renamed afterwards.
  // path only appears in failure texts.
  struct stat status {};
  if (::fstat(fd, &status) != 0)
    return base::Errorf("store: inspect %s: %w", path, base::PathError("stat", path, errno));
  if (!S_ISREG(status.st_mode))
    return invalidStoreBranch("regular_file", "posix_regular_file",
                              "store: %s is not a regular file", {path});
  const unsigned perm = status.st_mode & 0777;
  // The mode must be exactly 0600 in the permission bits. A file with 0644 fails, and its mode
  // appears in the text through octalMode.
  if (perm != 0600)
    return invalidStoreBranch("file_mode", "posix_file_mode",
                              "store: private file %s has mode %s, want 0600",
                              {path, octalMode(perm)});
  if (status.st_uid != Ops().EffectiveUID())
    return invalidStoreBranch("file_mode", "posix_file_owner",
                              "store: private file %s is not owned by the current user", {path});
  // With singleLink false, a file with extra hard links is accepted.
  if (singleLink && status.st_nlink != 1)
    return invalidStoreBranch("multiple_links", "posix_multiple_links",
                              "store: private file %s has multiple links", {path});
  return nullptr;
}

base::Error rejectExistingDestination(const std::string& path) {
  auto status = lstatPath(path);
  // An absent destination passes, since the write will create it. Any other lstat failure is
  // returned as it is.
  if (!status && base::IsErrno(status.error(), ENOENT)) return nullptr;
  if (!status) return status.error();
  if (S_ISLNK(status->st_mode))
    return invalidStoreBranch("symlink", "posix_destination_symlink",
                              "store: refusing symlink destination %s", {path});
  // Sockets, fifos, devices and directories are all refused here.
  if (!S_ISREG(status->st_mode))
    return invalidStoreBranch("regular_file", "posix_destination_file",
                              "store: refusing non-regular destination %s", {path});
  // The link count comes from the same lstat: a second look would only open a
  // window in which the two answers describe different files.
  if (status->st_nlink != 1)
    return invalidStoreBranch("multiple_links", "posix_destination_links",
                              "store: refusing multiply-linked destination %s", {path});
  return nullptr;
}

}  // namespace store
