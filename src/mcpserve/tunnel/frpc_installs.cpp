#include "mcpserve/tunnel/frpc_installs.h"

#include "base/concurrency/select.h"
#include "base/concurrency/signal.h"

namespace mcpserve {

struct FRPCInstalls::attempt {
  base::Signal done;
  // Written before done fires and read only after it.
  base::Result<std::string> outcome = base::Fail(base::New("frpc install did not finish"));
  bool endedWithItsCall = false;  // The installing call's context ended before the outcome.
};

base::Result<std::string> FRPCInstalls::Ensure(const base::Context& ctx, const Install& install) {
  while (true) {
    std::shared_ptr<attempt> other;
    auto own = std::make_shared<attempt>();
    {
      std::lock_guard lock(mu_);
      if (running_ != nullptr)
        other = running_;
      else
        running_ = own;
    }
    if (other == nullptr) {
      own->outcome = install(ctx);
      own->endedWithItsCall = !own->outcome && ctx.Err() != nullptr;
      {
        std::lock_guard lock(mu_);
        running_.reset();
      }
      own->done.Fire();
      return own->outcome;
    }
    if (onWait_) onWait_();
    auto woke = base::Select(base::SignalCase(other->done), base::DoneCase(ctx));
    if (!woke) return base::Fail(woke.error());
    if (*woke != 0) return base::Fail(ctx.Err());
    // Another call's end says nothing about the client: this call tries for itself.
    if (!other->endedWithItsCall) return other->outcome;
  }
}

}  // namespace mcpserve
