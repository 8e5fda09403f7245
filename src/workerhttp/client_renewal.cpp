// Polling-credential renewal: a background thread registers again with the last
// registration an hour before the credential expires, and fences the credential
// once its own expiry has passed so that the runtime sees the lock on time.
#include "workerhttp/client.h"

#include <algorithm>

#include "base/concurrency/clock.h"
#include "base/system/log.h"
#include "workerhttp/identity/background_wait.h"
#include "workerhttp/identity/jwt.h"
#include "workerhttp/identity/registration_response.h"
#include "workerhttp/journal/journal.h"

namespace workerhttp {

void Client::ensureCredentialRenewal() {
  base::Error err;
  {
    std::lock_guard lock(journal_->Mu());
    if (closing_ || renewalStarted_) return;
    err = background_.Start([this] { maintainWorkerCredential(); });
    renewalStarted_ = !err;  // Otherwise the next registration tries again.
  }
  if (err) base::Logf("quorbel-worker: polling credential renewal not started: %v", err);
}

void Client::maintainWorkerCredential() {
  const base::Context& ctx = auth_.Background();
  const BackgroundOptions& options = config_.Background;
  for (;;) {
    const std::string credential = auth_.Credential();
    const bool locked = auth_.AccountBearerLocked();
    std::optional<workercore::Registration> snapshot;
    {
      std::lock_guard lock(journal_->Mu());
      snapshot = registrationSnapshot_;
    }
    const std::optional<base::Time> expiry = jwtExpiry(credential);
    base::Time until = now() + options.RenewalRetry;
    if (expiry && snapshot) {
      const base::Time renewAt = *expiry - options.RenewalLead;
      if (now() < renewAt) {
        until = renewAt;
      } else {
        fenceExpiredWorkerCredential();
        if (!locked) until = renewWorkerCredential(ctx, *snapshot, credential);
      }
    }
    // The fence must act at the expiry itself, whatever else the wait was for.
    const std::optional<base::Time> current = jwtExpiry(auth_.Credential());
    if (current && *current > now() && *current < until) until = *current;
    if (!WaitUntil(ctx, clock_, until, options.WaitSlice)) return;
  }
}

base::Time Client::renewWorkerCredential(const base::Context& ctx,
                                         workercore::Registration registration,
                                         const std::string& credential) {
  const BackgroundOptions& options = config_.Background;
  if (registration.RuntimeInfo)
    for (const char* key : {"mode", "worker_mode", "update_state"})
      registration.RuntimeInfo->erase(key);
  auto body = registrationBodyFor(registration);
  if (!body) return now() + options.RenewalRetry;
  auto [attempt, cancel] = base::Scoped(base::WithTimeout(ctx, options.RenewalAttemptLimit));
  // Only the credential proof matters here: the reply's id and profiles are not
  // adopted and nothing is published. A rejection is recorded by the request core.
  const bool renewed = sendRegistration(attempt, *body).has_value();
  const std::string fresh = auth_.Credential();
  const std::optional<base::Time> freshExpiry = jwtExpiry(fresh);
  if (!renewed || fresh == credential || !freshExpiry) return now() + options.RenewalRetry;
  return std::max(*freshExpiry - options.RenewalLead, now() + options.RenewalRetry);
}

}  // namespace workerhttp
