#include "mcpserve/files/safe_write.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "base/sprintf.h"
#include "base/system/fd.h"
#include "base/system/os_error.h"
#include "base/system/path.h"
#include "mcpserve/files/bounded_read.h"
#include "mcpserve/files/change_witness.h"
#include "mcpserve/files/folder_walk.h"
#include "mcpserve/files/fresh_name.h"
#include "mcpserve/files/safe_paths_internal.h"

namespace mcpserve {
namespace {

constexpr std::string_view kTemporaryPrefix = ".quorbel-safe-write-";

}  // namespace

// A temporary file created exclusively in a held folder, removed when its owner goes
// unless it was renamed away first. Outside the unnamed namespace, as a pending write
// holds one.
class TemporaryFile {
 public:
  static base::Result<TemporaryFile> Create(const SafeFolder& folder) {
    base::UniqueFd fd;
    std::string name =
        TRY(createUnderFreshName(folder.path, kTemporaryPrefix, "open", [&](const std::string& n) {
          fd.Reset(::openat(folder.fd.Get(), n.c_str(),
                            O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
          return fd ? 0 : errno;
        }));
    return TemporaryFile(folder.fd.Get(), std::move(name), std::move(fd));
  }

  TemporaryFile(TemporaryFile&& other) noexcept
      : folder_(other.folder_), name_(std::move(other.name_)), fd_(std::move(other.fd_)) {
    other.name_.clear();
  }
  TemporaryFile(const TemporaryFile&) = delete;
  TemporaryFile& operator=(const TemporaryFile&) = delete;
  TemporaryFile& operator=(TemporaryFile&&) = delete;
  ~TemporaryFile() {
    // A cleanup whose own failure has nowhere to go: the first failure is what the
    // caller reports.
    if (!name_.empty()) ::unlinkat(folder_, name_.c_str(), 0);
  }

  int fd() const { return fd_.Get(); }
  base::Error Close() { return fd_.Close(); }
  // Renames the file onto `name` (at `path`) in the same folder; afterwards there is
  // nothing to remove.
  base::Error RenameOnto(const std::string& name, const std::string& path) {
    if (::renameat(folder_, name_.c_str(), folder_, name.c_str()) != 0)
      return base::PathError("rename", path, errno);
    name_.clear();
    return nullptr;
  }

 private:
  TemporaryFile(int folder, std::string name, base::UniqueFd fd)
      : folder_(folder), name_(std::move(name)), fd_(std::move(fd)) {}

  int folder_;        // Borrowed from the SafeFolder, which outlives this file.
  std::string name_;  // Empty once renamed.
  base::UniqueFd fd_;
};

namespace {

// The temporary file of a write to `path`, created beside it with `mode`.
base::Result<TemporaryFile> startWrite(const SafeFolder& folder, const std::string& path,
                                       mode_t mode) {
  TemporaryFile temporary = TRY(TemporaryFile::Create(folder));
  if (::fchmod(temporary.fd(), mode) != 0) return base::Fail(base::PathError("chmod", path, errno));
  return temporary;
}

// Flushes the written temporary file and renames it onto `name`, checked again first so
// that a link or special file put there meanwhile is refused.
base::Error finishWrite(TemporaryFile& temporary, const SafeFolder& folder, const std::string& name,
                        const std::string& path) {
  if (::fsync(temporary.fd()) != 0) return base::PathError("sync", path, errno);
  TRY(temporary.Close());
  EntryKind kind = TRY(lookAtEntry(folder.fd.Get(), name, path));
  TRY(refuseWriteTarget(kind, path));
  return temporary.RenameOnto(name, path);
}

// The write once the target was checked: through a temporary file, checked again before
// the rename.
base::Error writeChecked(const SafeFolder& folder, const std::string& name, const std::string& path,
                         const FileContent& content, mode_t mode) {
  TemporaryFile temporary = TRY(startWrite(folder, path, mode));
  TRY(content(temporary.fd()));
  return finishWrite(temporary, folder, name, path);
}

// writeChecked of known bytes, the witness listening on this thread (if any) told first.
base::Error writeBytes(const SafeFolder& folder, const std::string& name, const std::string& path,
                       std::string_view bytes, mode_t mode) {
  if (ChangeWitness* witness = currentChangeWitness())
    TRY(witness->WillWriteFile(path, bytes, mode));
  return writeChecked(
      folder, name, path, [bytes](int fd) { return base::WriteAll(fd, bytes); }, mode);
}

// A witness is told what a file will hold before it changes; content that is only known
// once written cannot be told so.
base::Error refuseUnwitnessable(const std::string& path) {
  if (currentChangeWitness() == nullptr) return nullptr;
  return base::Errorf("write %s: content written in pieces cannot be recorded before it is written",
                      path);
}

// The entry opened for reading: a regular file, never through a link; nullopt when missing.
base::Result<std::optional<base::UniqueFd>> openReadableIn(const SafeFolder& folder,
                                                           const std::string& name) {
  std::string path = childPath(folder.path, name);
  // Non-blocking, so that a pipe put in place of the file since the check cannot hold the
  // open; the status below then refuses it.
  base::UniqueFd fd(
      ::openat(folder.fd.Get(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd && errno == ENOENT) return std::optional<base::UniqueFd>();
  if (!fd && errno == ELOOP)
    return base::Fail(base::Errorf("refusing to read through symlink: %s", path));
  if (!fd) return base::Fail(base::PathError("open", path, errno));
  struct stat info {};
  if (::fstat(fd.Get(), &info) != 0) return base::Fail(base::PathError("stat", path, errno));
  if (!S_ISREG(info.st_mode))
    return base::Fail(base::Errorf("read source is not a regular file: %s", path));
  TRY(base::SetNonBlocking(fd.Get(), false));
  return std::optional<base::UniqueFd>(std::move(fd));
}

}  // namespace

bool isSafeWriteTemporaryName(std::string_view name) { return name.starts_with(kTemporaryPrefix); }

base::Error safeWriteFile(std::string_view path, std::string_view bytes, mode_t mode) {
  SafeEntry target = TRY(openWriteTarget(path));
  return writeBytes(target.folder, target.name, target.path, bytes, mode);
}

base::Error safeWriteFileFrom(std::string_view path, const FileContent& content, mode_t mode) {
  SafeEntry target = TRY(openWriteTarget(path));
  TRY(refuseUnwitnessable(target.path));
  return writeChecked(target.folder, target.name, target.path, content, mode);
}

base::Error safeWriteFileIn(const SafeFolder& folder, const std::string& name,
                            std::string_view bytes, mode_t mode) {
  std::string path = childPath(folder.path, name);
  TRY(refuseWriteTarget(TRY(lookAtEntry(folder.fd.Get(), name, path)), path));
  return writeBytes(folder, name, path, bytes, mode);
}

struct PendingSafeWrite::State {
  SafeEntry target;
  TemporaryFile temporary;  // After target: it borrows the target's folder.
};

PendingSafeWrite::PendingSafeWrite(std::unique_ptr<State> state) : state_(std::move(state)) {}
PendingSafeWrite::PendingSafeWrite(PendingSafeWrite&&) noexcept = default;
PendingSafeWrite::~PendingSafeWrite() = default;

base::Result<PendingSafeWrite> PendingSafeWrite::Begin(std::string_view path, mode_t mode) {
  SafeEntry target = TRY(openWriteTarget(path));
  TRY(refuseUnwitnessable(target.path));
  TemporaryFile temporary = TRY(startWrite(target.folder, target.path, mode));
  return PendingSafeWrite(std::make_unique<State>(State{std::move(target), std::move(temporary)}));
}

base::Error PendingSafeWrite::Write(std::string_view bytes) {
  return base::WriteAll(state_->temporary.fd(), bytes);
}

base::Error PendingSafeWrite::Commit() {
  return finishWrite(state_->temporary, state_->target.folder, state_->target.name,
                     state_->target.path);
}

base::Result<std::optional<base::UniqueFd>> openSafeFile(std::string_view path) {
  auto source = TRY(openReadSource(path));
  if (!source) return std::optional<base::UniqueFd>();
  return openReadableIn(source->folder, source->name);
}

base::Result<std::optional<std::string>> readSafeFile(std::string_view path, std::size_t limit) {
  auto source = TRY(openReadSource(path));
  if (!source) return std::optional<std::string>();
  return readSafeFileIn(source->folder, source->name, limit);
}

base::Result<std::optional<std::string>> readSafeFileIn(const SafeFolder& folder,
                                                        const std::string& name,
                                                        std::size_t limit) {
  std::optional<base::UniqueFd> fd = TRY(openReadableIn(folder, name));
  if (!fd) return std::optional<std::string>();
  return std::optional<std::string>(
      TRY(readBounded(fd->Get(), limit, childPath(folder.path, name))));
}

}  // namespace mcpserve
