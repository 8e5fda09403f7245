// The client's authentication state: the account token, the polling credential, a
// recorded credential rejection, the account-authentication lock with its
// generations, the lock-event queue the runtime watches, and the background
// context that every lock, every rejection and closing the client cancel.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "base/concurrency/context.h"
#include "base/error.h"
#include "base/text/time.h"
#include "workercore/backend_capabilities.h"

namespace workerhttp {

// A rejection of the polling credential: the credential the backend (or the local
// expiry fence) refused and the backendResponseError that refused it.
struct workerCredentialRejection {
  std::string credential{};
  base::Error err{};
};

// Owns its own lock, taken only for reading or changing these members and never
// while taking another lock, so any caller may use it whatever it holds. The
// cancel of the background context and the lock signal happen outside that lock.
// All methods are safe from any thread.
class accountAuthState {
 public:
  // token is trimmed by the caller; credential may be empty.
  accountAuthState(std::string token, std::string credential);
  accountAuthState(const accountAuthState&) = delete;
  accountAuthState& operator=(const accountAuthState&) = delete;

  std::string Token() const;
  std::string Credential() const;
  // The token and the recorded rejection's failure (null when none), read together.
  std::pair<std::string, base::Error> TokenAndRejection() const;

  // lockAccountAuthLocally: locks unless usedToken is given and differs from the
  // current token (false then: a rejected token that was already replaced locks
  // nothing). A first lock cancels the background context and posts one signal
  // without blocking. True when the client is locked after the call.
  bool LockLocally(const std::optional<std::string>& usedToken = std::nullopt);
  // ensureAccountReauth's expiry check: locks when the token's expiry is known and
  // not after now and the client is not locked yet. True when this call locked.
  bool LockIfTokenExpired(base::Time now);
  // rejectWorkerCredential: records {credential, err} only when credential is the
  // current one and nothing is recorded yet; a recording cancels the background
  // context and posts one signal without blocking.
  void RejectCredential(const std::string& credential, base::Error err);
  // fenceExpiredWorkerCredential: a current credential whose expiry is known and not
  // after now is rejected with CredentialExpiredError().
  void FenceExpiredCredential(base::Time now);

  // accountBearerLocked: the account lock alone.
  bool AccountBearerLocked() const;
  // The account lock or a recorded rejection, with the authentication generation.
  workercore::AccountAuthStatus State() const;
  std::uint64_t LockGeneration() const;
  const std::shared_ptr<base::Chan<workercore::AccountAuthLockSignal>>& LockEvents() const {
    return lockEvents_;
  }

  // Adopts a credential proven at registration; a rejection recorded for another
  // credential is cleared and the authentication generation raised by one.
  void AdoptCredential(const std::string& credential);
  // Clears the credential unless it was issued to workerID (trimmed; a blank id
  // keeps everything). True when it cleared one.
  bool DiscardMismatchedCredential(const std::string& workerID);
  // installReplacementToken: the token replaces the account token; a lock it lifts
  // raises the authentication generation by one. Nothing is signalled: the runtime
  // reads the new generation through State().
  void InstallToken(const std::string& token);
  // Replaces the credential without further effect (the stopped-source
  // reconciliation's own credential).
  void SetCredential(const std::string& credential);

  // The context of the client's background threads.
  const base::Context& Background() const { return background_; }
  // Marks the client closed and cancels the background context; false when it was
  // closed already.
  bool Close();
  bool Closed() const;

 private:
  accountAuthState(std::string token, std::string credential,
                   std::pair<base::Context, base::ScopedCancel> background);
  // Cancels the background context and posts a lock signal; called without mu_.
  void announceLock();
  // Under mu_: the credential and its expiry, read once here rather than on every request.
  void setCredentialLocked(const std::string& credential);

  mutable std::mutex mu_;
  std::string token_;
  std::string credential_;
  std::optional<base::Time> credentialExpiry_;  // Of credential_; unknown when nullopt.
  std::optional<workerCredentialRejection> rejection_;
  bool accountAuthLocked_ = false;
  bool closed_ = false;
  std::uint64_t authGeneration_ = 0;
  std::uint64_t lastAuthLockGeneration_ = 0;

  base::Context background_;
  base::ScopedCancel cancel_;  // Ends background_, at the latest with this object.
  std::shared_ptr<base::Chan<workercore::AccountAuthLockSignal>> lockEvents_;
};

}  // namespace workerhttp
