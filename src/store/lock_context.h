// Taking a mutex in a way the caller can give up on when its context ends.
#pragma once

#include <mutex>

#include "base/concurrency/context.h"
#include "base/error.h"

namespace store {

// Takes mu unless ctx ends first, trying every 5 ms: the context's failure when it
// has ended (then mu is not held), success with mu held otherwise. A context that
// ends just as mu is taken gives its failure and leaves mu free.
base::Error lockContext(std::mutex& mu, const base::Context& ctx);
// As above with a context that never ends.
base::Error lockContext(std::mutex& mu);

// Releases a mutex taken by lockContext.
void unlockContext(std::mutex& mu);

}  // namespace store
