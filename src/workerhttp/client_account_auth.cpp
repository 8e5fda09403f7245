// The client's account-authentication capabilities and the hooks through which the
// request core and registration change the authentication state.
#include "workerhttp/client.h"

#include "base/concurrency/chan.h"
#include "base/sprintf.h"
#include "base/text/strings.h"

namespace workerhttp {

// Fences an expired worker credential against the current time before the read, so the lock
// reported reflects any expiry up to now.
bool Client::AccountAuthLocked() {
  fenceExpiredWorkerCredential();
  return auth_.State().Locked;
}

workercore::AccountAuthStatus Client::AccountAuthState() {
  fenceExpiredWorkerCredential();
  return auth_.State();
}

// Unlike the two readers above, this does not fence first, so an expiry that has not yet been
// fenced is not reflected in the generation.
std::uint64_t Client::AccountAuthLockGeneration() { return auth_.LockGeneration(); }

std::shared_ptr<base::Chan<workercore::AccountAuthLockSignal>> Client::AccountAuthLockEvents() {
  return auth_.LockEvents();
}

void Client::rejectWorkerCredential(const std::string& credential, const base::Error& rejection) {
  auth_.RejectCredential(credential, rejection);
}

void Client::fenceExpiredWorkerCredential() { auth_.FenceExpiredCredential(now()); }

bool Client::lockAccountAuthLocally(const std::optional<std::string>& usedToken) {
  return auth_.LockLocally(usedToken);
}

// Returns no error when there was nothing to discard; only an actual discard clears the persisted
// credential by writing an empty string, and a failed write is wrapped with context.
base::Error Client::discardMismatchedCredential(const std::string& workerID) {
  if (!auth_.DiscardMismatchedCredential(workerID)) return nullptr;
  if (base::Error err = writeCredential(""))
    return base::Errorf("discard mismatched runtime polling credential: %w", err);
  return nullptr;
}

}  // namespace workerhttp
