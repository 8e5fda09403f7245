#include "workercontrol/unix_listener.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/sprintf.h"
#include "base/system/folders.h"
#include "base/system/os_error.h"
#include "base/system/path.h"

namespace workercontrol {
namespace {

constexpr mode_t kFolderMode = 0700;
constexpr mode_t kSocketMode = 0600;
// Bind under this mask, so the socket file is never open to others before the
// chmod that follows.
constexpr mode_t kOwnerOnlyMask = 0077;

// Another user could put a socket of their own in place of ours in a folder they
// own, or in one they may write to unless its sticky bit limits them to their own
// entries. Root is trusted as an owner: it can replace anything anyway.
base::Error checkSocketFolder(const std::string& folder) {
  struct stat info {};
  if (::stat(folder.c_str(), &info) != 0) return base::PathError("stat", folder, errno);
  if (info.st_uid != ::geteuid() && info.st_uid != 0)
    return base::Errorf("control socket folder %s belongs to another user", folder);
  if ((info.st_mode & (S_IWGRP | S_IWOTH)) && !(info.st_mode & S_ISVTX))
    return base::Errorf("control socket folder %s is writable by other users", folder);
  return nullptr;
}

base::Result<sockaddr_un> socketAddress(const std::string& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (path.size() >= sizeof(address.sun_path))
    return base::Fail(base::PathError("bind", path, ENAMETOOLONG));
  std::memcpy(address.sun_path, path.data(), path.size());
  return address;
}

base::Error bindOwnerOnly(int fd, const std::string& path, const sockaddr_un& address) {
  // The creation mask is process-wide: it is restored at once, and it still lets
  // folders made meanwhile by other threads be searched by their owner.
  mode_t previous = ::umask(kOwnerOnlyMask);
  int rc = ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address));
  int bindErrno = errno;
  ::umask(previous);
  if (rc != 0) return base::PathError("bind", path, bindErrno);
  return nullptr;
}

// Listens, then sets the socket file's mode exactly (whatever the mask allowed) and
// returns the file's identity.
base::Result<struct stat> listenOwnerOnly(int fd, const std::string& path) {
  if (::listen(fd, SOMAXCONN) != 0) return base::Fail(base::PathError("listen", path, errno));
  if (::chmod(path.c_str(), kSocketMode) != 0)
    return base::Fail(base::PathError("chmod", path, errno));
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return base::Fail(base::PathError("stat", path, errno));
  return info;
}

}  // namespace

base::Result<unixListener> unixListener::Listen(const std::string& path) {
  std::string folder = base::DirPath(path);
  TRY(base::MakeFolders(folder, kFolderMode));
  TRY(checkSocketFolder(folder));
  ::unlink(path.c_str());  // A stale socket of an earlier run; its absence is fine.

  sockaddr_un address = TRY(socketAddress(path));
  base::UniqueFd socket(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!socket) return base::Fail(base::ErrnoError("socket", errno));
  TRY(bindOwnerOnly(socket.Get(), path, address));
  auto info = listenOwnerOnly(socket.Get(), path);
  if (!info) {
    ::unlink(path.c_str());
    return base::Fail(info.error());
  }
  return unixListener(std::move(socket), path, info->st_dev, info->st_ino);
}

base::Result<std::optional<base::UniqueFd>> unixListener::Accept() {
  base::UniqueFd connection(
      ::accept4(socket_.Get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
  if (connection) return std::optional<base::UniqueFd>(std::move(connection));
  if (errno == EAGAIN || errno == EWOULDBLOCK || errno == ECONNABORTED || errno == EINTR)
    return std::optional<base::UniqueFd>();
  return base::Fail(base::ErrnoError("accept", errno));
}

void unixListener::Close() {
  if (!socket_) return;
  socket_.Reset();
  struct stat info {};
  if (::lstat(path_.c_str(), &info) == 0 && info.st_dev == device_ && info.st_ino == inode_)
    ::unlink(path_.c_str());
}

}  // namespace workercontrol
