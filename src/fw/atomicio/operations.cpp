/*
 * Supplies the platform implementations behind atomicio's slots. Temporary files are created
 * exclusively with mode 0600 and forward each method to the posix helpers, and folders are opened
 * read-only for flushing. Link, unlink and rename failures become path errors. Ops holds one
 * process-wide copy, built on first use. FlushDirectory opens folders through that copy, so
 * replacing the open-directory slot also changes the default folder flush.
 */
#include "fw/atomicio/operations.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/system/fd.h"
#include "base/system/os_error.h"
#include "fw/atomicio/posix_file.h"

namespace atomicio {
namespace {

class OSTempFile final : public TempFile {
 public:
  explicit OSTempFile(CreatedFile file) : fd_(std::move(file.Fd)), name_(std::move(file.Name)) {}

  base::Error Chmod(mode_t mode) override {
    // Only permission, setuid, setgid and sticky bits pass, so for example 0100644 becomes 0644.
    if (::fchmod(fd_.Get(), mode & 07777) != 0) return base::PathError("chmod", name_, errno);
    return nullptr;
  }
  // CloseFile releases the descriptor before closing, so a second Close reports EBADF and the
  // UniqueFd never closes it again.
  base::Error Close() override { return CloseFile(fd_, name_); }
  const std::string& Name() const override { return name_; }
  base::Error Sync() override { return FullSync(fd_.Get(), name_); }
  base::Error Write(std::string_view data) override { return WriteAll(fd_.Get(), name_, data); }

 private:
  base::UniqueFd fd_;
  std::string name_;
};

class OSDirectory final : public Directory {
 public:
  OSDirectory(base::UniqueFd fd, std::string name) : fd_(std::move(fd)), name_(std::move(name)) {}

  base::Error Close() override { return CloseFile(fd_, name_); }
  base::Error Sync() override { return FullSync(fd_.Get(), name_); }

 private:
  base::UniqueFd fd_;
  std::string name_;
};

base::Result<std::unique_ptr<TempFile>> createTemp(const std::string& dir,
                                                   const std::string& pattern) {
  // CreateExclusive retries on name collisions; other open failures return at once.
  CreatedFile file = TRY(CreateExclusive(dir, pattern, 0600));
  return std::make_unique<OSTempFile>(std::move(file));
}

base::Result<std::unique_ptr<Directory>> openDirectory(const std::string& path) {
  // A read-only descriptor is enough to fsync a folder.
  base::UniqueFd fd = TRY(base::Open(path, O_RDONLY));
  return std::make_unique<OSDirectory>(std::move(fd), path);
}

base::Error linkOrRename(const char* op, int rc, const std::string& source,
                         const std::string& destination) {
  // errno is saved before anything else runs, since rc is already computed and a later call could
  // overwrite it.
  const int errnum = errno;
  if (rc == 0) return nullptr;
  // The error names both paths, separated by one space.
  return base::PathError(op, source + " " + destination, errnum);
}

}  // namespace

Operations DefaultOperations() {
  return Operations{
      .CreateTemp = createTemp,
      .OpenDirectory = openDirectory,
      .Link =
          [](const std::string& source, const std::string& destination) {
            return linkOrRename("link", ::link(source.c_str(), destination.c_str()), source,
                                destination);
          },
      .Remove = [](const std::string& path) -> base::Error {
        if (::unlink(path.c_str()) != 0) return base::PathError("remove", path, errno);
        return nullptr;
      },
      .Rename =
          [](const std::string& source, const std::string& destination) {
            return linkOrRename("rename", ::rename(source.c_str(), destination.c_str()), source,
                                destination);
          },
      .SyncDirectory = FlushDirectory,
  };
}

Operations& Ops() {
  // Built once on first call; later replacements write into this same object.
  static Operations operations = DefaultOperations();
  return operations;
}

base::Error FlushDirectory(const std::string& path) {
  auto dir = Ops().OpenDirectory(path);
  // Folders that cannot be opened for a flush, in the tolerated ways, count as flushed.
  if (!dir) return IsTolerableFlushError(dir.error()) ? nullptr : dir.error();
  base::Error syncErr = (*dir)->Sync();
  // The descriptor is always closed, and a close failure outranks any sync failure.
  if (base::Error closeErr = (*dir)->Close()) return closeErr;
  // A sync failure of the tolerated kind, such as EPERM or EINVAL, is dropped.
  if (syncErr && !IsTolerableFlushError(syncErr)) return syncErr;
  return nullptr;
}

}  // namespace atomicio
