// libcurl handles kept per client: each slot pairs an easy handle with the
// multi handle that drives it, and the multi handle's connection cache is what
// lets later requests reuse a connection. Name lookups and TLS sessions are
// shared by all slots of a pool.
#pragma once

#include <curl/curl.h>

#include <array>
#include <cstddef>
#include <memory>
#include <mutex>
#include <vector>

#include "base/result.h"

namespace base::http::internal {

class CurlHandle {
 public:
  // Creates both handles. libcurl opens sockets without close-on-exec that we cannot
  // mark in time: the multi handle's wake-up pair here, and its resolver's socket
  // pairs during each request. A scan for them would race other threads and miss the
  // resolver's; instead every child we start closes descriptors from 3 up, which
  // covers them all.
  static Result<std::unique_ptr<CurlHandle>> Create();
  CurlHandle(const CurlHandle&) = delete;
  CurlHandle& operator=(const CurlHandle&) = delete;
  ~CurlHandle();

  CURL* easy() const { return easy_; }
  CURLM* multi() const { return multi_; }

 private:
  CurlHandle(CURLM* multi, CURL* easy) : multi_(multi), easy_(easy) {}
  CURLM* multi_;
  CURL* easy_;
};

// Thread-safe. Must outlive every handle taken from it.
class HandlePool {
 public:
  explicit HandlePool(std::size_t maxIdle);
  HandlePool(const HandlePool&) = delete;
  HandlePool& operator=(const HandlePool&) = delete;
  ~HandlePool();

  // The most recently returned idle handle (the likeliest to hold a live
  // connection), or a new one. Fails when libcurl cannot be initialised.
  Result<std::unique_ptr<CurlHandle>> Take();
  // Resets the easy handle's options and keeps it for reuse unless maxIdle
  // handles are idle already.
  void Give(std::unique_ptr<CurlHandle> handle);
  // For CURLOPT_SHARE, once a handle was taken; null before, or when it could not be
  // created (nothing is shared then).
  CURLSH* share() const { return share_; }

 private:
  void createShare();
  static void lockShare(CURL*, curl_lock_data data, curl_lock_access, void* pool);
  static void unlockShare(CURL*, curl_lock_data data, void* pool);

  const std::size_t maxIdle_;
  std::array<std::mutex, CURL_LOCK_DATA_LAST> shareLocks_;
  std::once_flag shareOnce_;
  CURLSH* share_ = nullptr;  // Set once under shareOnce_, before Take returns a handle.
  std::mutex mu_;            // Guards idle_.
  std::vector<std::unique_ptr<CurlHandle>> idle_;
};

}  // namespace base::http::internal
