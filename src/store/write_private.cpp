#include "store/write_private.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/sprintf.h"
#include "base/system/fd.h"
#include "base/system/os_error.h"
#include "base/system/path.h"
#include "fw/atomicio/posix_file.h"
#include "store/operations.h"
#include "store/private_dir.h"
#include "store/private_file.h"

namespace store {
namespace {

base::Error setPrivateMode(int fd, const std::string& name) {
  if (::fchmod(fd, 0600) != 0) return base::PathError("chmod", name, errno);
  return nullptr;
}

// The temporary file beside the destination: first ".<base>.<pid>.tmp"; when that
// cannot be created (a stale one of an earlier process with our pid, say), a
// randomly named one. Both are created exclusively and set to exactly 0600 here,
// so a restrictive creation mask cannot fail the inspection that follows.
base::Result<atomicio::CreatedFile> createPrivateTemp(const std::string& folder,
                                                      const std::string& name) {
  atomicio::CreatedFile temp;
  temp.Name = base::JoinPath({folder, base::Sprintf(".%s.%d.tmp", name, ::getpid())});
  auto fd = base::OpenNoFollow(temp.Name, O_WRONLY | O_CREAT | O_EXCL, 0600);
  if (fd) {
    temp.Fd = std::move(*fd);
  } else {
    temp = TRY(atomicio::CreateExclusive(folder, "." + name + ".tmp-", 0600));
  }
  if (base::Error err = setPrivateMode(temp.Fd.Get(), temp.Name)) {
    temp.Fd.Reset();
    (void)::unlink(temp.Name.c_str());  // Best effort: the failure above is the news.
    return base::Fail(err);
  }
  return temp;
}

// Everything between creating the temporary file and renaming it.
base::Error fillPrivateTemp(atomicio::CreatedFile& temp, const std::string& path,
                            std::string_view data) {
  TRY(inspectPrivateFD(temp.Fd.Get(), temp.Name, true));
  TRY(writeAndSync(temp.Fd.Get(), temp.Name, data));
  TRY(setPrivateMode(temp.Fd.Get(), temp.Name));
  TRY(atomicio::CloseFile(temp.Fd, temp.Name));
  TRY(rejectExistingDestination(path));
  if (::rename(temp.Name.c_str(), path.c_str()) != 0)
    return base::PathError("rename", temp.Name + " " + path, errno);
  return nullptr;
}

}  // namespace

base::Error writeAtomicPrivate(const std::string& path, std::string_view data) {
  TRY(ensureNoSymlinkParents(path));
  TRY(rejectExistingDestination(path));
  const std::string folder = base::DirPath(path);
  TRY(ensureNoSymlinkParents(base::JoinPath({folder, ".placeholder"})));
  atomicio::CreatedFile temp = TRY(createPrivateTemp(folder, base::BasePath(path)));
  if (base::Error err = fillPrivateTemp(temp, path, data)) {
    temp.Fd.Reset();
    // The failure that stopped the write is what the caller needs; a temporary file
    // that cannot be removed either is left for the next write's exclusive create.
    (void)::unlink(temp.Name.c_str());
    return err;
  }
  return Ops().SyncDirectory(folder);
}

base::Error writeAndSync(int fd, const std::string& name, std::string_view data) {
  TRY(atomicio::WriteAll(fd, name, data));
  return Ops().SyncFile(fd, name);
}

base::Error syncDirectory(const std::string& folder) {
  base::UniqueFd fd = TRY(base::OpenNoFollow(folder, O_RDONLY | O_DIRECTORY));
  base::Error err = Ops().SyncDescriptor(fd.Get());
  // Closing a read-only folder descriptor loses nothing; its failure is not news.
  fd.Reset();
  if (err && !atomicio::IsTolerableFlushError(err)) return err;
  return nullptr;
}

}  // namespace store
