#include "base/http/handle_pool.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <cstdlib>
#include <set>
#include <string>

#include "base/http/curl_library.h"
#include "base/sprintf.h"

#if defined(__SANITIZE_THREAD__)
extern "C" void AnnotateIgnoreReadsBegin(const char* file, int line);
extern "C" void AnnotateIgnoreReadsEnd(const char* file, int line);
extern "C" void AnnotateIgnoreWritesBegin(const char* file, int line);
extern "C" void AnnotateIgnoreWritesEnd(const char* file, int line);
#endif

namespace base::http::internal {
namespace {

// The sweep below looks at descriptors other threads may be opening or closing
// at the same time. That is intended (it only ever adds close-on-exec), so
// ThreadSanitizer is told not to count it as a race.
class IgnoreDescriptorRaces {
 public:
#if defined(__SANITIZE_THREAD__)
  IgnoreDescriptorRaces() {
    AnnotateIgnoreReadsBegin(__FILE__, __LINE__);
    AnnotateIgnoreWritesBegin(__FILE__, __LINE__);
  }
  ~IgnoreDescriptorRaces() {
    AnnotateIgnoreWritesEnd(__FILE__, __LINE__);
    AnnotateIgnoreReadsEnd(__FILE__, __LINE__);
  }
#else
  IgnoreDescriptorRaces() = default;
#endif
  IgnoreDescriptorRaces(const IgnoreDescriptorRaces&) = delete;
  IgnoreDescriptorRaces& operator=(const IgnoreDescriptorRaces&) = delete;
};

std::set<int> openDescriptors() {
#ifdef __APPLE__
  const char* listing = "/dev/fd";
#else
  const char* listing = "/proc/self/fd";
#endif
  std::set<int> fds;
  DIR* dir = opendir(listing);  // glibc and macOS open it close-on-exec.
  if (dir == nullptr) return fds;
  int own = dirfd(dir);  // Listed too, but closed again before anyone else can have it.
  while (const dirent* entry = readdir(dir)) {
    if (entry->d_name[0] == '.') continue;
    int fd = std::atoi(entry->d_name);
    if (fd != own) fds.insert(fd);
  }
  closedir(dir);
  return fds;
}

// libcurl 7.88 creates its sockets and socket pairs without SOCK_CLOEXEC. The
// connection sockets are opened by our CURLOPT_OPENSOCKETFUNCTION; the multi
// handle's wake-up pair can only be found as the sockets that appeared while it
// was made. Another thread's socket caught here is one our rules want
// close-on-exec anyway.
void markNewSocketsCloseOnExec(const std::set<int>& before) {
  [[maybe_unused]] IgnoreDescriptorRaces intended;
  for (int fd : openDescriptors()) {
    if (fd <= 2 || before.contains(fd)) continue;
    struct stat info {};
    if (fstat(fd, &info) != 0 || !S_ISSOCK(info.st_mode)) continue;
    int flags = fcntl(fd, F_GETFD);
    if (flags >= 0 && (flags & FD_CLOEXEC) == 0) fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
  }
}

}  // namespace

Result<std::unique_ptr<CurlHandle>> CurlHandle::Create() {
  TRY(LoadCurl());
  std::set<int> before = openDescriptors();
  CURLM* multi = Curl().multi_init();
  markNewSocketsCloseOnExec(before);
  if (multi == nullptr) return Fail(New("create libcurl multi handle"));
  CURL* easy = Curl().easy_init();
  if (easy == nullptr) {
    Curl().multi_cleanup(multi);
    return Fail(New("create libcurl easy handle"));
  }
  return std::unique_ptr<CurlHandle>(new CurlHandle(multi, easy));
}

CurlHandle::~CurlHandle() {
  Curl().multi_cleanup(multi_);
  Curl().easy_cleanup(easy_);
}

HandlePool::HandlePool(std::size_t maxIdle) : maxIdle_(maxIdle) {}

// Made with the first handle rather than with the pool, so that a client nobody sends
// through never loads libcurl. Only called once libcurl is loaded.
void HandlePool::createShare() {
  CURLSH* share = Curl().share_init();
  if (share == nullptr) return;
  Curl().share_setopt(share, CURLSHOPT_LOCKFUNC, &HandlePool::lockShare);
  Curl().share_setopt(share, CURLSHOPT_UNLOCKFUNC, &HandlePool::unlockShare);
  Curl().share_setopt(share, CURLSHOPT_USERDATA, this);
  Curl().share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
  Curl().share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
  share_ = share;
}

HandlePool::~HandlePool() {
  idle_.clear();  // Every easy handle lets go of the share before it goes.
  if (share_ != nullptr) Curl().share_cleanup(share_);
}

void HandlePool::lockShare(CURL*, curl_lock_data data, curl_lock_access, void* pool) {
  static_cast<HandlePool*>(pool)->shareLocks_[data].lock();
}

void HandlePool::unlockShare(CURL*, curl_lock_data data, void* pool) {
  static_cast<HandlePool*>(pool)->shareLocks_[data].unlock();
}

Result<std::unique_ptr<CurlHandle>> HandlePool::Take() {
  {
    std::lock_guard lock(mu_);
    if (!idle_.empty()) {
      std::unique_ptr<CurlHandle> handle = std::move(idle_.back());
      idle_.pop_back();
      return handle;
    }
  }
  std::unique_ptr<CurlHandle> handle =
      TRY(CurlHandle::Create());  // Outside the lock: it lists descriptors.
  std::call_once(shareOnce_, [this] { createShare(); });
  return handle;
}

void HandlePool::Give(std::unique_ptr<CurlHandle> handle) {
  Curl().easy_reset(handle->easy());
  std::unique_ptr<CurlHandle> surplus;  // Destroyed after the lock is released.
  std::lock_guard lock(mu_);
  if (idle_.size() < maxIdle_) {
    idle_.push_back(std::move(handle));
    return;
  }
  surplus = std::move(handle);
}

}  // namespace base::http::internal
