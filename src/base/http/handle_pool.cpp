#include "base/http/handle_pool.h"

#include "base/http/curl_library.h"

namespace base::http::internal {

Result<std::unique_ptr<CurlHandle>> CurlHandle::Create() {
  TRY(LoadCurl());
  CURLM* multi = Curl().multi_init();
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
  std::unique_ptr<CurlHandle> handle = TRY(CurlHandle::Create());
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
