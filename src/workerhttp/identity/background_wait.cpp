/*
 * Waits until a wall-clock deadline by sleeping in bounded slices and reading the injected clock
 * again after each one. It returns false as soon as the context ends.
 */
#include "workerhttp/identity/background_wait.h"

#include <algorithm>

#include "base/concurrency/clock.h"

namespace workerhttp {

bool WaitUntil(const base::Context& ctx, base::Clock& clock, base::Time until,
               std::chrono::nanoseconds slice) {
  for (;;) {
    if (ctx.Err()) return false;
    const auto remaining =
        std::chrono::duration_cast<std::chrono::nanoseconds>(until - clock.Now());
    if (remaining <= std::chrono::nanoseconds::zero()) return true;
    if (clock.SleepFor(ctx, std::min(remaining, slice))) return false;
  }
}

}  // namespace workerhttp
