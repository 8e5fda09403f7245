/*
 * Implements the shared session by forwarding each call to a function the driver supplied at
 * construction. Send, Stop and Close run the driver's send, stop and close over the driver's own
 * state, while Results and InitialReceipt return the queue and the receipt fixed at construction.
 * The class keeps no lock and no state beyond these members.
 */
#include "nativeagent/concurrent_session.h"

#include "base/chan.h"
#include "workercore/result.h"

namespace nativeagent {

concurrentSession::concurrentSession(std::shared_ptr<base::Chan<workercore::Result>> results,
                                     workercore::NativeReceipt initial, sendFunc send,
                                     stopFunc stop, closeFunc close)
    : results_(std::move(results)),
      initial_(std::move(initial)),
      send_(std::move(send)),
      stop_(std::move(stop)),
      close_(std::move(close)) {}

base::Error concurrentSession::Close() { return close_(); }

std::shared_ptr<base::Chan<workercore::Result>> concurrentSession::Results() { return results_; }

base::Result<workercore::NativeReceipt> concurrentSession::Send(const base::Context& ctx,
                                                                const std::string& commandID,
                                                                const std::string& prompt) {
  return send_(ctx, commandID, prompt);
}

base::Error concurrentSession::Stop(const base::Context& ctx) { return stop_(ctx); }

workercore::NativeReceipt concurrentSession::InitialReceipt() { return initial_; }

}  // namespace nativeagent
