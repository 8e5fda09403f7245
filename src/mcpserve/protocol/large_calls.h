// The bound on the tool calls that work on a large input at once. Parsed JSON takes up to
// about a hundred bytes per element however small its text, and a request's body or a
// rendered answer as many bytes again as the input, so a call that reads or builds one from
// megabytes holds tens of MiB while it does; letting only a few such calls do that at once
// keeps the server's memory from growing with the number a client sends.
//
// A call holds its place only while it works: it gives the place back before it waits on a
// peer (a backend request, a pause between polls), when it holds only what the wait needs
// (the request's body), so that no call's deadline is spent waiting behind another call's
// network wait; it takes a place again before it next works on a large input.
#pragma once

#include <cstddef>

#include "base/concurrency/context.h"
#include "base/error.h"

namespace mcpserve {

// An input of this many bytes or more makes its call large.
inline constexpr std::size_t kLargeInputBytes = 1 << 20;
// How many large calls work at once.
inline constexpr int kLargeCallsAtOnce = 2;

// Marks the tool call that runs on the thread making it, until destroyed, when a place the
// call still holds is given back. One per call, made and destroyed on the call's thread.
class LargeCallScope {
 public:
  LargeCallScope();
  ~LargeCallScope();
  LargeCallScope(const LargeCallScope&) = delete;
  LargeCallScope& operator=(const LargeCallScope&) = delete;

 private:
  friend base::Error AdmitLargeCall(const base::Context& ctx);
  friend void YieldLargeCall();
  LargeCallScope* outer_;
  bool admitted_ = false;
};

// Admits the tool call running on this thread to work on a large input: takes one of the
// places for large calls unless the call holds one already, waiting for a place until ctx
// ends (then it fails with ctx.Err()). A thread running no call passes at once: it holds no
// input long. Calls hold one place at most and wait on nothing while they hold it, so a
// place comes free once the calls holding them have done their work.
base::Error AdmitLargeCall(const base::Context& ctx);

// Gives back the place the tool call running on this thread holds, if any, before the call
// waits on a peer. Never blocks.
void YieldLargeCall();

}  // namespace mcpserve
