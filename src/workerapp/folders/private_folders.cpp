/*
 * Creates or checks a chain of folders one level at a time, each opened relative to its parent's
 * descriptor, so no step resolves a full path again. openPrivateChild handles one level: it
 * rejects names that could leave the parent, creates the folder with mode 0700 when missing, opens
 * it without following links, and checks type, owner and mode on the opened descriptor.
 * ensurePrivateFolders chains these steps from the opened parent.
 */
#include "workerapp/folders/private_folders.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>

#include "base/sprintf.h"
#include "base/system/fd.h"
#include "base/system/os_error.h"
#include "base/system/path.h"

namespace workerapp {

// Given as a cause next to the chmod failure, so a caller can match either this sentinel or the
// system's error.
const base::Error ErrFolderNotSecured = base::Sentinel("folder mode not secured");

std::string notADirectory::message() const {
  return Path + " is a symbolic link or not a directory";
}

namespace {

base::Error notADirectoryError(const std::string& path) {
  return base::Error(std::make_shared<notADirectory>(path));
}

constexpr mode_t kPrivateMode = 0700;

// Opens `name` below the folder `dir` as a private folder, creating it when missing.
base::Result<base::UniqueFd> openPrivateChild(int dir, const std::string& name,
                                              const std::string& path) {
  // A slash or a dot entry would let one step reach something other than a direct child of dir.
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos)
    return base::Fail(base::Errorf("invalid folder name %q", name));
  if (::mkdirat(dir, name.c_str(), kPrivateMode) != 0 && errno != EEXIST)
    return base::Fail(base::PathError("mkdir", path, errno));
  // O_NOFOLLOW turns a link at name into ELOOP and O_DIRECTORY turns a non-folder into ENOTDIR;
  // both are reported as notADirectory.
  base::UniqueFd child(
      ::openat(dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!child) {
    if (errno == ELOOP || errno == ENOTDIR) return base::Fail(notADirectoryError(path));
    return base::Fail(base::PathError("open", path, errno));
  }
  struct stat info {};
  if (::fstat(child.Get(), &info) != 0) return base::Fail(base::PathError("stat", path, errno));
  if (!S_ISDIR(info.st_mode)) return base::Fail(notADirectoryError(path));
  if (info.st_uid != ::geteuid())
    return base::Fail(base::Errorf("%s is owned by another user", path));
  // The mask keeps the special bits, so 04700 differs from 0700 and is reset, as is 0755; a folder
  // already at exactly 0700 is left alone.
  if ((info.st_mode & 07777) != kPrivateMode && ::fchmod(child.Get(), kPrivateMode) != 0) {
    base::Error err = base::PathError("chmod", path, errno);
    return base::Fail(base::WithCauses(err.message(), {err, ErrFolderNotSecured}));
  }
  return child;
}

}  // namespace

base::Result<std::string> ensurePrivateFolders(const std::string& parent,
                                               const std::vector<std::string>& names) {
  // The parent is opened following links. With parent "/tmp" and names {"quorbel", "sessions"} the
  // result is "/tmp/quorbel/sessions"; with no names it is parent itself.
  base::UniqueFd dir = TRY(base::Open(parent, O_RDONLY | O_DIRECTORY));
  std::string path = parent;
  for (const std::string& name : names) {
    path = base::JoinPath({path, name});
    dir = TRY(openPrivateChild(dir.Get(), name, path));
  }
  return path;
}

}  // namespace workerapp
