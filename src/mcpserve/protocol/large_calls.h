// The bound on tool calls that hold a large input at once. Parsed JSON takes up to about a
// hundred bytes per element however small its text, so a call with megabytes of arguments
// or of a backend reply holds a hundred MiB or more while it runs; letting only a few such
// calls run at once keeps the server's memory from growing with the number a client sends.
#pragma once

#include <cstddef>

#include "base/concurrency/context.h"
#include "base/error.h"

namespace mcpserve {

// An input of this many bytes or more makes its call large.
inline constexpr std::size_t kLargeInputBytes = 1 << 20;
// How many large calls run at once.
inline constexpr int kLargeCallsAtOnce = 1;

// Marks the tool call that runs on the thread making it, until destroyed: the place
// AdmitLargeCall took for the call is given back then, so it is made before anything of the
// call's inputs and destroyed after all of it is released. One per call, made and destroyed
// on the call's thread.
class LargeCallScope {
 public:
  LargeCallScope();
  ~LargeCallScope();
  LargeCallScope(const LargeCallScope&) = delete;
  LargeCallScope& operator=(const LargeCallScope&) = delete;

 private:
  friend base::Error AdmitLargeCall(const base::Context& ctx);
  LargeCallScope* outer_;
  bool admitted_ = false;
};

// Admits the tool call running on this thread as a large one: takes one of the places for
// large calls unless the call holds one already, waiting for a place until ctx ends (then
// it fails with ctx.Err()). A thread running no call passes at once: it holds no input
// long. Calls hold one place at most, so admitted calls never wait on each other.
base::Error AdmitLargeCall(const base::Context& ctx);

}  // namespace mcpserve
