#include "workerhttp/journal/temporary_files.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/system/fd.h"
#include "base/system/log.h"
#include "base/system/os_error.h"
#include "base/system/path.h"

namespace workerhttp {
namespace {

// A save only ever leaves a file of its own behind. A folder of that name, or an
// entry this user may not remove, was put there by someone else: it is no killed
// save's and must not stop the journal from opening.
bool notOursToRemove(int error) { return error == EISDIR || error == EPERM || error == EACCES; }

}  // namespace

std::string temporaryPrefix(const std::string& path) {
  return "." + base::BasePath(path) + ".tmp-";
}

base::Error removeTemporaryLeftovers(const std::string& path) {
  const std::string dir = base::DirPath(path);
  const std::string prefix = temporaryPrefix(path);
  base::Result<base::UniqueFd> opened = base::Open(dir, O_RDONLY | O_DIRECTORY);
  if (!opened) {
    if (base::IsErrno(opened.error(), ENOENT)) return nullptr;
    return opened.error();
  }
  DIR* listing = ::fdopendir(opened->Get());
  if (listing == nullptr) return base::PathError("opendir", dir, errno);
  (void)opened->Release();  // Now owned by the listing, closed with it.
  base::Error first;
  while (dirent* entry = ::readdir(listing)) {
    if (std::strncmp(entry->d_name, prefix.c_str(), prefix.size()) != 0) continue;
    // unlinkat never follows a link and refuses a folder, so only the entry goes.
    if (::unlinkat(::dirfd(listing), entry->d_name, 0) == 0 || errno == ENOENT) continue;
    const std::string leftover = base::JoinPath({dir, entry->d_name});
    if (notOursToRemove(errno)) {
      base::Logf("quorbel-worker: leaving %s in place: %v", leftover,
                 base::PathError("remove", leftover, errno));
      continue;
    }
    if (!first) first = base::PathError("remove", leftover, errno);
  }
  ::closedir(listing);
  return first;
}

}  // namespace workerhttp
