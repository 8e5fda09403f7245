/*
 * Tracks threads started through Start, each paired with a shared Signal fired when its function
 * returns. Start reaps finished entries under the lock and joins them after releasing it;
 * WaitUntil waits on a snapshot of signals; JoinAll drains the list repeatedly.
 */
#include "base/concurrency/owned_threads.h"

#include <system_error>
#include <utility>

#include "base/system/os_error.h"

namespace base {

Error OwnedThreads::Start(std::function<void()> fn) {
  std::vector<Entry> finished;
  Error failed;
  {
    std::lock_guard lock(mu_);
    for (auto it = entries_.begin(); it != entries_.end();) {
      if (!it->finished->Fired()) {
        ++it;
        continue;
      }
      finished.push_back(std::move(*it));
      it = entries_.erase(it);
    }
    // Shared with the thread so it can fire wherever the entry has been moved to.
    auto done = std::make_shared<Signal>();
    try {
      entries_.push_back({std::thread([fn = std::move(fn), done] {
                            fn();
                            done->Fire();
                          }),
                          done});
    } catch (const std::system_error& e) {
      // Failure to create the thread becomes an error; fn is not run and no entry is added.
      failed = ErrnoError("start thread", e.code().value());
    }
  }
  for (Entry& old : finished) old.thread.join();  // Already returned; joins at once.
  return failed;
}

bool OwnedThreads::WaitUntil(std::chrono::steady_clock::time_point deadline) const {
  std::vector<std::shared_ptr<Signal>> signals;
  {
    std::lock_guard lock(mu_);
    for (const Entry& running : entries_) signals.push_back(running.finished);
  }
  // A thread started after the snapshot is not waited for; the result is false at the first signal
  // that misses the deadline.
  for (const auto& signal : signals)
    if (!signal->WaitUntil(deadline)) return false;
  return true;
}

void OwnedThreads::JoinAll() {
  // A thread being joined may start another, so go on until none is left.
  for (;;) {
    std::vector<Entry> all;
    {
      std::lock_guard lock(mu_);
      all.swap(entries_);
    }
    if (all.empty()) return;
    for (Entry& running : all) running.thread.join();
  }
}

std::size_t OwnedThreads::Running() const {
  std::lock_guard lock(mu_);
  std::size_t count = 0;
  for (const Entry& item : entries_)
    if (!item.finished->Fired()) ++count;
  return count;
}

}  // namespace base
