// Giving the allocator's free memory back to the system.
#pragma once

#include <cstddef>

namespace base {

// The allocator keeps what a burst of work freed, for reuse. When it holds `atLeast`
// bytes more free than it did after its last release (or than at its lowest since),
// this gives what it can of them back to the system; true when it did. Safe from any
// thread; walks every arena, so it is for after a burst, not for every call.
bool ReleaseFreeMemory(std::size_t atLeast);

}  // namespace base
