/*
 * Reads an owner-private state file, checking its mode first on the path's entry through lstat and
 * again on the opened descriptor through fstat, so a file swapped in between the two looks is
 * judged by what was actually opened.
 */
#include "workerhttp/journal/private_state_file.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>

#include "base/system/fd.h"
#include "base/system/os_error.h"

namespace workerhttp {
namespace {

// The mask 077 keeps only the group and other bits: a mode of 0600 passes, while 0640 or 0604
// fails.
bool ownerPrivateRegular(const struct stat& status) {
  return S_ISREG(status.st_mode) && (status.st_mode & 077) == 0;
}

}  // namespace

base::Result<std::optional<std::string>> readPrivateStateFile(const std::string& path,
                                                              std::size_t limit,
                                                              const base::Error& notPrivate) {
  struct stat status {};
  if (::lstat(path.c_str(), &status) != 0) {
    // A missing file is an empty optional, not a failure.
    if (errno == ENOENT) return std::optional<std::string>();
    return base::Fail(base::PathError("lstat", path, errno));
  }
  if (!ownerPrivateRegular(status)) return base::Fail(notPrivate);
  // The path may change between the look and the open: the opened file is what counts.
  base::UniqueFd fd = TRY(base::OpenNoFollow(path, O_RDONLY | O_NONBLOCK));
  if (::fstat(fd.Get(), &status) != 0) return base::Fail(base::PathError("fstat", path, errno));
  if (!ownerPrivateRegular(status)) return base::Fail(notPrivate);
  return std::optional<std::string>(
      TRY(base::ReadAll(fd.Get(), limit, path, static_cast<std::size_t>(status.st_size))));
}

}  // namespace workerhttp
