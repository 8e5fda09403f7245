/*
 * Takes a mutex by polling try_lock and waiting up to 5 ms on the context's done signal between
 * tries, so a caller blocked on the lock still returns once its context ends.
 */
#include "store/lock_context.h"

#include <chrono>

namespace store {
namespace {

constexpr auto kRetryInterval = std::chrono::milliseconds(5);

}  // namespace

base::Error lockContext(std::mutex& mu, const base::Context& ctx) {
  while (true) {
    if (base::Error err = ctx.Err()) return err;
    if (mu.try_lock()) {
      // This check runs after the lock is taken, so a context that ended during the last try never
      // leaves the caller holding mu.
      if (base::Error err = ctx.Err()) {
        mu.unlock();
        return err;
      }
      return nullptr;
    }
    if (ctx.Done().WaitUntil(std::chrono::steady_clock::now() + kRetryInterval)) return ctx.Err();
  }
}

base::Error lockContext(std::mutex& mu) { return lockContext(mu, base::Context::Background()); }

void unlockContext(std::mutex& mu) { mu.unlock(); }

}  // namespace store
