// Giving the allocator's free memory back to the system.
#pragma once

#include <cstddef>

namespace base {

// The allocator keeps what a burst of work freed, for reuse; memory given back earlier and
// then reused by a later burst is resident again, while the allocator's free total hardly
// moves. So this looks at what the process holds resident beyond what the allocator has in
// use: when that grew by `atLeast` bytes since the last release (or since its lowest since)
// and the allocator holds at least `atLeast` bytes free, it gives back what it can of them
// to the system; true when it did. Called after every burst, it keeps the free memory left
// resident within about `atLeast`; while nothing grows, a call only reads /proc/self/statm
// and the allocator's totals, and the release itself (which walks every arena) is left out.
// Where /proc/self/statm cannot be read it gives nothing back. Safe from any thread.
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
