/*
 * Holds the account bearer token and the worker credential behind one mutex, together with lock,
 * rejection and generation state that callers poll through State and LockGeneration. Locking the
 * token, explicitly or on expiry, or rejecting the current credential cancels the background
 * context and posts one signal on a capacity-one channel. InstallToken lifts a token lock, and
 * AdoptCredential clears a rejection when a different credential arrives. Each bumps
 * authGeneration_ only when something was actually cleared. lastAuthLockGeneration_ records the
 * generation at the latest lock or rejection.
 */
#include "workerhttp/identity/account_auth.h"

#include "base/concurrency/chan.h"
#include "base/text/strings.h"
#include "workerhttp/identity/jwt.h"
#include "workerhttp/request/errors.h"

namespace workerhttp {

accountAuthState::accountAuthState(std::string token, std::string credential)
    : accountAuthState(std::move(token), std::move(credential),
                       base::Scoped(base::WithCancel(base::Context::Background()))) {}

accountAuthState::accountAuthState(std::string token, std::string credential,
                                   std::pair<base::Context, base::ScopedCancel> background)
    : token_(std::move(token)),
      credential_(std::move(credential)),
      credentialExpiry_(jwtExpiry(credential_)),
      background_(std::move(background.first)),
      cancel_(std::move(background.second)),
      lockEvents_(base::MakeChan<workercore::AccountAuthLockSignal>(1)) {}

std::string accountAuthState::Token() const {
  std::lock_guard lock(mu_);
  return token_;
}

std::string accountAuthState::Credential() const {
  std::lock_guard lock(mu_);
  return credential_;
}

std::pair<std::string, base::Error> accountAuthState::TokenAndRejection() const {
  std::lock_guard lock(mu_);
  // Read under one lock, so the token and the rejection always belong together.
  return {token_, rejection_ ? rejection_->err : base::Error()};
}

void accountAuthState::announceLock() {
  // Callers invoke this only after releasing mu_, so the cancel and the send happen without the
  // mutex held.
  cancel_.Cancel();
  // Capacity one: a signal already waiting stands for this lock too.
  (void)lockEvents_->TrySend(workercore::AccountAuthLockSignal{});
}

bool accountAuthState::LockLocally(const std::optional<std::string>& usedToken) {
  bool wasLocked = false;
  {
    std::lock_guard lock(mu_);
    // A caller whose request used a token that has since been replaced gets false, so the new
    // token stays unlocked. For example, with "A" replaced by "B", LockLocally("A") returns false.
    // Without usedToken, the current token is always locked.
    if (usedToken && *usedToken != token_) return false;
    wasLocked = accountAuthLocked_;
    accountAuthLocked_ = true;
    lastAuthLockGeneration_ = authGeneration_;
  }
  // A repeat lock returns true and updates the generation but announces nothing.
  if (!wasLocked) announceLock();
  return true;
}

bool accountAuthState::LockIfTokenExpired(base::Time now) {
  {
    std::lock_guard lock(mu_);
    if (accountAuthLocked_) return false;
    // A token without a readable expiry never counts as expired.
    std::optional<base::Time> expiry = jwtExpiry(token_);
    if (!expiry || now < *expiry) return false;
    accountAuthLocked_ = true;
    lastAuthLockGeneration_ = authGeneration_;
  }
  announceLock();
  return true;
}

void accountAuthState::RejectCredential(const std::string& credential, base::Error err) {
  {
    std::lock_guard lock(mu_);
    // Only the current credential, and only its first rejection, count; a second error while a
    // rejection stands is dropped.
    if (credential != credential_ || rejection_) return;
    rejection_ = workerCredentialRejection{credential, std::move(err)};
    lastAuthLockGeneration_ = authGeneration_;
  }
  announceLock();
}

void accountAuthState::FenceExpiredCredential(base::Time now) {
  std::string credential;
  {
    std::lock_guard lock(mu_);
    if (!credentialExpiry_ || now < *credentialExpiry_) return;
    // Copied under the lock. RejectCredential checks it again, so a credential swapped in
    // meanwhile is not rejected.
    credential = credential_;
  }
  RejectCredential(credential, CredentialExpiredError());
}

bool accountAuthState::AccountBearerLocked() const {
  std::lock_guard lock(mu_);
  return accountAuthLocked_;
}

workercore::AccountAuthStatus accountAuthState::State() const {
  std::lock_guard lock(mu_);
  // Reported as locked when either the token is locked or the credential is rejected.
  return {accountAuthLocked_ || rejection_.has_value(), authGeneration_};
}

std::uint64_t accountAuthState::LockGeneration() const {
  std::lock_guard lock(mu_);
  return lastAuthLockGeneration_;
}

void accountAuthState::AdoptCredential(const std::string& credential) {
  std::lock_guard lock(mu_);
  setCredentialLocked(credential);
  // Adopting the very credential that was rejected keeps the rejection; only a different
  // credential clears it.
  if (rejection_ && rejection_->credential != credential) {
    rejection_.reset();
    ++authGeneration_;
  }
}

bool accountAuthState::DiscardMismatchedCredential(const std::string& workerID) {
  std::string_view wanted = base::TrimSpace(workerID);
  if (wanted.empty()) return false;
  std::lock_guard lock(mu_);
  // An empty credential, or one already naming this worker, is kept. Clearing the credential
  // leaves any rejection in place.
  if (credential_.empty() || workerIDFromCredential(credential_) == wanted) return false;
  setCredentialLocked("");
  return true;
}

void accountAuthState::InstallToken(const std::string& token) {
  std::lock_guard lock(mu_);
  token_ = token;
  // The generation advances only when a lock is actually lifted.
  if (accountAuthLocked_) ++authGeneration_;
  accountAuthLocked_ = false;
}

void accountAuthState::SetCredential(const std::string& credential) {
  std::lock_guard lock(mu_);
  setCredentialLocked(credential);
}

void accountAuthState::setCredentialLocked(const std::string& credential) {
  // Unchanged credentials skip parsing the expiry again.
  if (credential == credential_) return;
  credential_ = credential;
  credentialExpiry_ = jwtExpiry(credential_);
}

bool accountAuthState::Close() {
  {
    std::lock_guard lock(mu_);
    // A second Close returns false without cancelling again.
    if (closed_) return false;
    closed_ = true;
  }
  cancel_.Cancel();
  return true;
}

bool accountAuthState::Closed() const {
  std::lock_guard lock(mu_);
  return closed_;
}

}  // namespace workerhttp
