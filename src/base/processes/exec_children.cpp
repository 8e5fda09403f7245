/*
 * Tracks the pids that Run spawns so that each ChildWatch sees every child live when it began or
 * started since. The registry counts spawns in progress, keeps the live pids and lists the open
 * watches. endSpawn adds a new pid to the live set and to every watch; a new watch starts from a
 * copy of the live set. Children waits until no spawn is in progress.
 */
#include "base/processes/exec_children.h"

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <vector>

#include "base/processes/exec_children_internal.h"

namespace base::exec {

class childRegistry {
 public:
  static childRegistry& Get() {
    static childRegistry registry;
    return registry;
  }

  void beginSpawn() {
    std::lock_guard lock(mu_);
    ++spawning_;
  }
  void endSpawn(int pid) {
    std::lock_guard lock(mu_);
    --spawning_;
    // A failed spawn (pid 0) still lowers the count, so waiters are released, but records nothing.
    if (pid > 0) {
      live_.insert(pid);
      for (ChildWatch* watch : watches_) watch->seen_.insert(pid);
    }
    if (spawning_ == 0) idle_.notify_all();
  }
  void reaped(int pid) {
    std::lock_guard lock(mu_);
    // Only the live set forgets a reaped pid; watches keep it until they end.
    live_.erase(pid);
  }
  void add(ChildWatch* watch) {
    std::lock_guard lock(mu_);
    watch->seen_ = live_;
    watches_.push_back(watch);
  }
  void remove(ChildWatch* watch) {
    std::lock_guard lock(mu_);
    // Each watch registers itself in its constructor, so its own entry is always found here.
    watches_.erase(std::find(watches_.begin(), watches_.end(), watch));
  }
  std::set<int> children(const ChildWatch& watch) {
    std::unique_lock lock(mu_);
    // Blocks until every begun spawn has ended, so a pid whose child is already running is in
    // seen_ before it is copied.
    idle_.wait(lock, [this] { return spawning_ == 0; });
    return watch.seen_;
  }

 private:
  std::mutex mu_;
  std::condition_variable idle_;
  int spawning_ = 0;
  std::set<int> live_;
  std::vector<ChildWatch*> watches_;
};

ChildWatch::ChildWatch() { childRegistry::Get().add(this); }
ChildWatch::~ChildWatch() { childRegistry::Get().remove(this); }
std::set<int> ChildWatch::Children() const { return childRegistry::Get().children(*this); }

namespace internal {

void BeginChildSpawn() { childRegistry::Get().beginSpawn(); }
void EndChildSpawn(int pid) { childRegistry::Get().endSpawn(pid); }
void ChildReaped(int pid) { childRegistry::Get().reaped(pid); }

}  // namespace internal
}  // namespace base::exec
