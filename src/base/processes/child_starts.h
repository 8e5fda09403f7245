// Word that this process may have gained a child. Every start of a child by this
// process's own code is announced here, so a thread that looks after the children
// can sleep while there are none instead of looking for them on a timer.
#pragma once

#include <memory>

namespace base {

class Signal;

// The signal that fires at the first child start announced after this call (never
// one announced before it). Safe from any thread.
std::shared_ptr<const Signal> NextChildStart();

// Announces that a child was started: fires the current signal and puts a fresh one
// in its place. Call from the parent once the child exists (fork or posix_spawn has
// returned its pid), so a watcher that looks for children after taking
// NextChildStart() either sees the child or is woken. Every start of a child must be
// announced, whoever reaps it. Runs the signal's callbacks on this thread; safe
// from any thread.
void AnnounceChildStart();

}  // namespace base
