#include "fw/atomicio/posix_file.h"

#include <fcntl.h>
#include <sys/random.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>

#include "base/system/os_error.h"

namespace atomicio {
namespace {

// Names only need to be hard to guess and unlikely to collide; exclusive creation
// settles collisions. The fallback keeps working where getrandom is unavailable.
std::uint32_t randomNumber() {
  std::uint32_t value = 0;
  if (::getrandom(&value, sizeof value, GRND_NONBLOCK) == sizeof value) return value;
  static std::atomic<std::uint32_t> counter{0};
  auto now = std::chrono::steady_clock::now().time_since_epoch().count();
  return static_cast<std::uint32_t>(now) * 2654435761u + counter.fetch_add(1) +
         static_cast<std::uint32_t>(::getpid());
}

std::string joinName(const std::string& dir, std::string_view name) {
  if (!dir.empty() && dir.back() == '/') return dir + std::string(name);
  return dir + "/" + std::string(name);
}

constexpr int kCreateAttempts = 100;

}  // namespace

base::Result<CreatedFile> CreateExclusive(const std::string& dir, std::string_view pattern,
                                          mode_t mode) {
  for (int attempt = 0; attempt < kCreateAttempts; ++attempt) {
    std::string name = joinName(dir, std::string(pattern) + std::to_string(randomNumber()));
    auto fd = base::Open(name, O_RDWR | O_CREAT | O_EXCL, mode);
    if (fd) return CreatedFile{std::move(*fd), std::move(name)};
    if (!base::IsErrno(fd.error(), EEXIST)) return base::Fail(fd.error());
  }
  return base::Fail(
      base::PathError("createtemp", joinName(dir, std::string(pattern) + "*"), EEXIST));
}

base::Error WriteAll(int fd, const std::string& name, std::string_view data) {
  base::Error err = base::WriteAll(fd, data);
  // Name the file in a system call's failure; "short write" stands as it is.
  if (const auto* failed = base::As<base::OSError>(err))
    return base::PathError("write", name, failed->Errno);
  return err;
}

base::Error CloseFile(base::UniqueFd& fd, const std::string& name) {
  if (!fd.Valid()) return base::PathError("close", name, EBADF);
  if (::close(fd.Release()) != 0 && errno != EINTR) return base::PathError("close", name, errno);
  return nullptr;
}

base::Error FullSync(int fd, const std::string& name) {
#ifdef F_FULLFSYNC
  if (::fcntl(fd, F_FULLFSYNC) == 0) return nullptr;
    // Not every file system offers the full flush; fsync is the best left then.
#endif
  int rc;
  do {
    rc = ::fsync(fd);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) return base::PathError("sync", name, errno);
  return nullptr;
}

bool IsTolerableFlushError(const base::Error& err) {
  for (int errnum : {EINVAL, ENOTSUP, EOPNOTSUPP, EPERM})
    if (base::IsErrno(err, errnum)) return true;
  return false;
}

}  // namespace atomicio
