// Giving the allocator's free memory back to the system.
#pragma once

#include <cstddef>

namespace base {

// The allocator keeps what a burst of work freed, for reuse. When it holds `atLeast`
// bytes more free than it did after its last release (or than at its lowest since),
// this gives what it can of them back to the system; true when it did. Safe from any
// thread; walks every arena, so it is for after a burst, not for every call.
bool ReleaseFreeMemory(std::size_t atLeast);

// Sets the allocator up for a process whose many threads take turns at large, short-lived
// work. A block of `mappedFrom` bytes or more gets a mapping of its own, which goes back to
// the system as soon as the block is freed: left to itself, the allocator raises that size
// to the largest block freed so far, after which each thread's arena keeps megabytes that
// nothing returns. And the threads share at most `arenas` arenas, so that what one thread
// freed is reused by the next instead of staying in an arena of its own. Call before the
// process starts its threads.
void ShareFreedMemory(int arenas, std::size_t mappedFrom);

}  // namespace base
