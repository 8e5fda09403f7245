// The wait of the client's background threads: until a wall-clock time, through the
// injected clock, in slices, so that a machine that slept meanwhile (its steady clock
// stood still) does not oversleep a credential's or a token's expiry.
#pragma once

#include <chrono>

#include "base/concurrency/context.h"
#include "base/text/time.h"

namespace base {
class Clock;
}

namespace workerhttp {

// Sleeps at most `slice` at a time and looks at clock.Now() after each slice. True
// once the clock reaches `until` (at once when it already has), false as soon as
// ctx ends.
bool WaitUntil(const base::Context& ctx, base::Clock& clock, base::Time until,
               std::chrono::nanoseconds slice);

}  // namespace workerhttp
