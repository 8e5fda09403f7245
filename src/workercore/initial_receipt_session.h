// Optional capability of a Session: the receipt of the prompt delivered while it was
// opened. The runtime asks for it with dynamic_cast on an opened session.
#pragma once

#include "workercore/native_receipt.h"

namespace workercore {

class initialReceiptSession {
 public:
  virtual ~initialReceiptSession() = default;
  // The receipt recorded at open; an empty ID when no prompt was delivered (a
  // prewarm). A blank ID counts as no receipt.
  virtual NativeReceipt InitialReceipt() = 0;
};

}  // namespace workercore
