/*
 * Keeps each thread with a signal its body fires after fn returns, so finished threads can be told
 * apart without joining. All joins happen outside the lock, so no thread is waited on while mu_ is
 * held.
 */
#include "workerapp/owned_threads.h"

#include <utility>

namespace workerapp {

void ownedThreads::start(std::function<void()> fn) {
  std::vector<entry> finished;
  {
    std::lock_guard lock(mu_);
    for (auto it = entries_.begin(); it != entries_.end();) {
      // Fired means fn has returned; such entries are moved out to be joined once the lock is
      // released.
      if (!it->finished->Fired()) {
        ++it;
        continue;
      }
      finished.push_back(std::move(*it));
      it = entries_.erase(it);
    }
    auto done = std::make_shared<base::Signal>();
    entries_.push_back({std::thread([fn = std::move(fn), done] {
                          fn();
                          done->Fire();
                        }),
                        done});
  }
  for (entry& old : finished) old.thread.join();  // Already returned; joins at once.
}

bool ownedThreads::waitUntil(std::chrono::steady_clock::time_point deadline) const {
  std::vector<std::shared_ptr<base::Signal>> signals;
  {
    std::lock_guard lock(mu_);
    // Only threads present now are waited for; one started later is not.
    for (const entry& running : entries_) signals.push_back(running.finished);
  }
  for (const auto& signal : signals)
    if (!signal->WaitUntil(deadline)) return false;
  return true;
}

void ownedThreads::joinAll() {
  std::vector<entry> all;
  {
    std::lock_guard lock(mu_);
    // Threads started while this joins land in the emptied list and are left for a later call.
    all.swap(entries_);
  }
  for (entry& running : all) running.thread.join();
}

std::size_t ownedThreads::running() const {
  std::lock_guard lock(mu_);
  std::size_t count = 0;
  for (const entry& item : entries_)
    if (!item.finished->Fired()) ++count;
  return count;
}

}  // namespace workerapp
