/*
 * Starts and joins the reader loop's thread under one mutex, so a join never overlaps a start.
 */
#include "velmorrow/internal/nativeproc/reader_thread.h"

namespace velmorrow::internal::nativeproc {

void ReaderThread::Start(std::function<void()> loop) {
  std::lock_guard lock(mu_);
  thread_ = std::thread(std::move(loop));
}

void ReaderThread::Join() {
  std::lock_guard lock(mu_);
  if (thread_.joinable()) thread_.join();
}

}  // namespace velmorrow::internal::nativeproc
