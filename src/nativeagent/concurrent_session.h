// The session shape the claude, Cursor and ACP drivers share: a results queue, the
// receipt of the prompt delivered at open, and send, stop and close as functions
// over the driver's own state.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "workercore/initial_receipt_session.h"
#include "workercore/native_receipt.h"
#include "workercore/session.h"

namespace nativeagent {

// Results queued by every driver's session.
inline constexpr std::size_t kSessionResultCapacity = 16;

// Safe from any thread as far as the driver's functions are.
class concurrentSession final : public workercore::Session,
                                public workercore::initialReceiptSession {
 public:
  using sendFunc = std::function<base::Result<workercore::NativeReceipt>(
      const base::Context&, const std::string& commandID, const std::string& prompt)>;
  using stopFunc = std::function<base::Error(const base::Context&)>;
  using closeFunc = std::function<base::Error()>;

  concurrentSession(std::shared_ptr<base::Chan<workercore::Result>> results,
                    workercore::NativeReceipt initial, sendFunc send, stopFunc stop,
                    closeFunc close);

  base::Error Close() override;
  std::shared_ptr<base::Chan<workercore::Result>> Results() override;
  base::Result<workercore::NativeReceipt> Send(const base::Context& ctx,
                                               const std::string& commandID,
                                               const std::string& prompt) override;
  base::Error Stop(const base::Context& ctx) override;
  workercore::NativeReceipt InitialReceipt() override;

 private:
  const std::shared_ptr<base::Chan<workercore::Result>> results_;
  const workercore::NativeReceipt initial_;
  const sendFunc send_;
  const stopFunc stop_;
  const closeFunc close_;
};

}  // namespace nativeagent
