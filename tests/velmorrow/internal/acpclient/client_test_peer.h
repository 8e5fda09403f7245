// Reaches into an ACP client where a test needs its agent's process as a sync point.
#pragma once

#include <mutex>

#include "velmorrow/internal/acpclient/client.h"
#include "velmorrow/internal/nativeproc/process.h"

namespace velmorrow::internal::acpclient {

class ClientTestPeer {
 public:
  static nativeproc::OwnedProcess* Process(Client& client) {
    std::lock_guard lock(client.mu_);
    return client.process_.get();
  }
};

}  // namespace velmorrow::internal::acpclient
