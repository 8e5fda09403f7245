// The places of large calls are one channel's slots; the call on each thread is found
// through a thread-local pointer, as the handler runs on the thread of its call.
#include "mcpserve/protocol/large_calls.h"

#include "base/concurrency/chan.h"

namespace mcpserve {
namespace {

base::Chan<bool>& places() {
  static base::Chan<bool> taken(static_cast<std::size_t>(kLargeCallsAtOnce));
  return taken;
}

thread_local LargeCallScope* currentCall = nullptr;

}  // namespace

LargeCallScope::LargeCallScope() : outer_(currentCall) { currentCall = this; }

LargeCallScope::~LargeCallScope() {
  currentCall = outer_;
  if (admitted_) (void)places().TryRecv();
}

base::Error AdmitLargeCall(const base::Context& ctx) {
  LargeCallScope* call = currentCall;
  if (call == nullptr || call->admitted_) return nullptr;
  TRY(places().Send(ctx, true));
  call->admitted_ = true;
  return nullptr;
}

void YieldLargeCall() {
  LargeCallScope* call = currentCall;
  if (call == nullptr || !call->admitted_) return;
  // The slot this call filled; another call's slot is the same to the channel.
  (void)places().TryRecv();
  call->admitted_ = false;
}

}  // namespace mcpserve
