// One install of the frp client at a time for all the tunnels of a server: a call that
// needs the client while another call is making sure of it waits for that one and takes
// its outcome, so that calls arriving together download, unpack and check the client
// once instead of each holding and hashing its own copy.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "base/concurrency/context.h"
#include "base/result.h"

namespace mcpserve {

// Safe from any thread.
class FRPCInstalls {
 public:
  // Makes sure of the client: the path of a usable one, or the failure.
  using Install = std::function<base::Result<std::string>(const base::Context& ctx)>;

  // `onWait`, when given, is called on each call's thread as it starts waiting for another
  // call's install (a test's point of synchronisation).
  explicit FRPCInstalls(std::function<void()> onWait = {}) : onWait_(std::move(onWait)) {}
  FRPCInstalls(const FRPCInstalls&) = delete;
  FRPCInstalls& operator=(const FRPCInstalls&) = delete;

  // Runs `install` under ctx unless another call's install is under way; then waits for that
  // one and gives its outcome, failures included, except a failure that came from the end of
  // that call's own context: then this call installs itself. Fails with ctx.Err() when ctx
  // ends first. Blocks for the install, or until ctx ends.
  base::Result<std::string> Ensure(const base::Context& ctx, const Install& install);

 private:
  struct attempt;
  const std::function<void()> onWait_;
  std::mutex mu_;
  std::shared_ptr<attempt> running_;  // Guarded by mu_; null when none is under way.
};

}  // namespace mcpserve
