#include "workerhttp/journal/journal_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/sprintf.h"
#include "base/system/fd.h"
#include "base/system/hash.h"
#include "base/system/os_error.h"
#include "base/system/path.h"
#include "fw/atomicio/posix_file.h"
#include "workerhttp/journal/journal_errors.h"
#include "workerhttp/journal/private_state_file.h"
#include "workerhttp/journal/temporary_files.h"

namespace workerhttp {
namespace {

constexpr mode_t kDirMode = 0700;
constexpr mode_t kFileMode = 0600;

// The journal holds outstanding work only, so it stays small; a file past this was
// not written by us, and reading it whole would only exhaust memory.
constexpr std::size_t kMaxJournalBytes = std::size_t{1} << 30;

// What a digest of the file reads at a time.
constexpr std::size_t kDigestBlockBytes = std::size_t{1} << 20;

// mkdir -p with mode 0700 for every folder it creates; existing ones are left as they
// are (only the journal's own folder is then set to 0700).
base::Error makeDirectories(const std::string& dir) {
  struct stat status {};
  if (::stat(dir.c_str(), &status) == 0) {
    if (S_ISDIR(status.st_mode)) return nullptr;
    return base::PathError("mkdir", dir, ENOTDIR);
  }
  std::string parent = base::DirPath(dir);
  if (parent != dir) TRY(makeDirectories(parent));
  if (::mkdir(dir.c_str(), kDirMode) != 0 && errno != EEXIST)
    return base::PathError("mkdir", dir, errno);
  return nullptr;
}

// Steps 5 and 6 of a save: everything from the temporary file to the folder flush.
base::Error stageAndRename(const std::string& dir, const std::string& path,
                           const std::vector<std::string>& pieces) {
  base::Result<atomicio::CreatedFile> created =
      atomicio::CreateExclusive(dir, temporaryPrefix(path), kFileMode);
  if (!created) return base::Errorf("stage Worker journal: %w", created.error());
  base::UniqueFd fd = std::move(created->Fd);
  const std::string& name = created->Name;
  base::Error err;
  if (::fchmod(fd.Get(), kFileMode) != 0) err = base::PathError("chmod", name, errno);
  for (const std::string& piece : pieces)
    if (!err) err = atomicio::WriteAll(fd.Get(), name, piece);
  if (!err) err = atomicio::FullSync(fd.Get(), name);
  if (!err) err = atomicio::CloseFile(fd, name);
  if (!err && ::rename(name.c_str(), path.c_str()) != 0)
    err = base::PathError("rename", name, errno);
  if (err) {
    fd.Reset();
    ::unlink(name.c_str());
    return base::Errorf("persist Worker journal: %w", err);
  }
  // The rename is durable only once the folder entry is; until then a crash may
  // still find the previous journal.
  if (base::Error syncErr = syncDirectory(dir))
    return base::Errorf("persist Worker journal: %w", syncErr);
  return nullptr;
}

}  // namespace

base::Result<std::optional<std::string>> readJournalFile(const std::string& path) {
  auto bytes = readPrivateStateFile(path, kMaxJournalBytes, ErrJournalNotPrivate);
  if (bytes) return bytes;
  if (base::Is(bytes.error(), ErrJournalNotPrivate)) return bytes;
  const auto* failure = base::As<base::OSError>(bytes.error());
  if (failure != nullptr && failure->Op == "lstat")
    return base::Fail(base::Errorf("inspect Worker journal: %w", bytes.error()));
  return base::Fail(base::Errorf("read Worker journal: %w", bytes.error()));
}

base::Error writeJournalFile(const std::string& path, const std::vector<std::string>& pieces) {
  std::string dir = base::DirPath(path);
  if (base::Error err = makeDirectories(dir))
    return base::Errorf("create Worker journal directory: %w", err);
  if (::chmod(dir.c_str(), kDirMode) != 0)
    return base::Errorf("secure Worker journal directory: %w",
                        base::PathError("chmod", dir, errno));
  return stageAndRename(dir, path, pieces);
}

base::Result<std::string> exactFileSHA256(const std::string& path) {
  base::UniqueFd fd = TRY(base::OpenNoFollow(path, O_RDONLY | O_NONBLOCK));
  base::SHA256Hasher hasher;
  std::string block(kDigestBlockBytes, '\0');
  std::size_t total = 0;
  for (;;) {
    ssize_t n = ::read(fd.Get(), block.data(), block.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return base::Fail(base::PathError("read", path, errno));
    if (n == 0) return hasher.HexSum();
    total += static_cast<std::size_t>(n);
    if (total > kMaxJournalBytes) return base::Fail(base::ErrReadLimit);
    hasher.Update(std::string_view(block.data(), static_cast<std::size_t>(n)));
  }
}

base::Error syncDirectory(const std::string& dir) {
  base::UniqueFd fd = TRY(base::Open(dir, O_RDONLY | O_DIRECTORY));
  if (::fsync(fd.Get()) != 0) return base::PathError("sync", dir, errno);
  return fd.Close();
}

}  // namespace workerhttp
