// Account re-authentication: from seven days before the account token expires, a
// background thread opens a device request for the registered worker, proves it
// holds the polling key by opening the sealed device secret, polls until the
// backend issues a replacement token sealed to the same key, has the entry point's
// writer persist it and only then uses it. Only a refused replacement is logged, by
// its reason: the device code, the secret and the tokens travel only to the backend.
#include "workerhttp/client.h"

#include <algorithm>
#include <chrono>

#include "base/concurrency/clock.h"
#include "base/sprintf.h"
#include "base/system/log.h"
#include "base/text/strings.h"
#include "base/text/time.h"
#include "fw/secret/value.h"
#include "workerhttp/identity/background_wait.h"
#include "workerhttp/identity/device_reauth.h"
#include "workerhttp/identity/jwt.h"
#include "workerhttp/identity/replacement_token.h"
#include "workerhttp/journal/journal.h"
#include "workerhttp/request/errors.h"

namespace workerhttp {
namespace {

// Statuses after which the backend will never issue a token for this request.
bool deviceRequestGone(const base::Error& err) {
  const auto* response = base::As<backendResponseError>(err);
  if (response == nullptr) return false;
  const int status = response->Status;
  return status == 403 || status == 404 || status == 409 || status == 410;
}

// The wait between token polls that the start reply names, 5 s when it names none.
// A device request lives for minutes, so a longer interval can only be a fault; an
// unbounded one would also overflow once the wait counts it in nanoseconds.
std::chrono::seconds tokenPollInterval(std::int64_t replySeconds) {
  constexpr std::chrono::seconds kDefault{5};
  constexpr std::chrono::seconds kLongest = std::chrono::minutes(15);
  if (replySeconds <= 0) return kDefault;
  return std::min(std::chrono::seconds(replySeconds), kLongest);
}

}  // namespace

bool Client::ensureAccountReauth(const std::string& workerID, const std::string& name,
                                 const std::string& host) {
  const std::string id(base::TrimSpace(workerID));
  if (id.empty()) return false;
  {
    std::lock_guard lock(journal_->Mu());
    if (closing_) return false;
    if (reauthStarted_) return true;  // It keeps the worker id it was started with.
    reauthStarted_ = true;
  }
  // An account token that has already expired locks the client here, before any
  // request carries it; the thread then ends at once.
  (void)auth_.LockIfTokenExpired(now());
  base::Error err;
  {
    std::lock_guard lock(journal_->Mu());
    if (closing_) return true;
    err = background_.Start([this, id, name, host] { maintainAccountReauth(id, name, host); });
    if (err) reauthStarted_ = false;  // The next registration tries again.
  }
  if (err) base::Logf("quorbel-worker: account re-authentication not started: %v", err);
  return true;
}

void Client::maintainAccountReauth(const std::string& workerID, const std::string& name,
                                   const std::string& host) {
  const base::Context& ctx = auth_.Background();
  const auto wait = [&](std::chrono::nanoseconds duration) {
    return WaitUntil(ctx, clock_, now() + duration, config_.Background.WaitSlice);
  };
  std::optional<accountReauthRequest> pending;
  std::string held;  // A replacement token the writer has not yet persisted.
  for (;;) {
    const std::string token = auth_.Token();
    if (auth_.AccountBearerLocked()) break;
    const std::chrono::nanoseconds interval =
        pending ? pending->Interval : config_.Background.ReauthRetry;
    if (!held.empty()) {
      const tokenWrite written = writeReplacementToken(held);
      if (written == tokenWrite::Retry) {
        if (!wait(interval)) break;
        continue;
      }
      if (written == tokenWrite::Written) {
        auth_.InstallToken(held);
        pending.reset();
      }
      secret::Wipe(held);
      held.clear();
      if (written == tokenWrite::Refused && !wait(interval)) break;
      continue;
    }
    const std::optional<base::Time> expiry = jwtExpiry(token);
    if (expiry && now() >= *expiry) {
      (void)lockAccountAuthLocally(token);
      break;
    }
    if (!pending) {
      // A token without a readable expiry is never renewed, and never locked here.
      if (!expiry) {
        if (!wait(config_.Background.ReauthRetry)) break;
        continue;
      }
      if (const base::Time from = *expiry - config_.Background.ReauthLead; now() < from) {
        if (!WaitUntil(ctx, clock_, from, config_.Background.WaitSlice)) break;
        continue;
      }
      auto started = startAccountReauthRequest(ctx, workerID, name, host, *expiry);
      if (!started) {
        if (!wait(config_.Background.ReauthRetry)) break;
        continue;
      }
      pending = std::move(*started);
    }
    auto replacement = pollReplacementToken(ctx, workerID, *pending);
    if (!replacement) {
      const std::chrono::nanoseconds pollInterval = pending->Interval;
      if (deviceRequestGone(replacement.error())) pending.reset();
      // A 401 has locked the client on its way back, and so ended this wait.
      if (!wait(pollInterval)) break;
      continue;
    }
    const tokenWrite written = writeReplacementToken(*replacement);
    if (written == tokenWrite::Retry) {
      held = std::move(*replacement);
      if (!wait(pending->Interval)) break;
      continue;
    }
    if (written == tokenWrite::Refused) {
      // The request stays open: the next poll may bring a token that passes.
      secret::Wipe(*replacement);
      if (!wait(pending->Interval)) break;
      continue;
    }
    auth_.InstallToken(*replacement);
    secret::Wipe(*replacement);
    pending.reset();
  }
  secret::Wipe(held);
}

base::Result<accountReauthRequest> Client::startAccountReauthRequest(const base::Context& ctx,
                                                                     const std::string& workerID,
                                                                     const std::string& name,
                                                                     const std::string& host,
                                                                     base::Time expiry) {
  const deviceStartBody body{
      .AccountAuthExpiresAt = base::FormatRFC3339Nano(expiry),
      .Host = host,
      .Name = name,
      .PublicKeyFingerprint = publicKeyFingerprint(identity_),
      .WorkerID = workerID,
  };
  deviceStartResponse reply;
  BackendCall call{.Method = "POST", .Path = "/auth/device/start"};
  call.Body = RecordBody(body);
  call.Reply = DecodeRecord(&reply);
  if (base::Error err = core_->request(ctx, call))
    return base::Fail(base::Errorf("start account re-authentication: %w", err));
  auto sealed = decodeEnvelope(reply.DeviceSecretEnvelope);
  if (!sealed)
    return base::Fail(
        base::Errorf("decode account re-authentication challenge: %w", sealed.error()));
  std::string secret =
      TRY(openSealedText(identity_, *sealed, "open account re-authentication challenge"));
  if (base::TrimSpace(reply.DeviceCode).empty()) {
    secret::Wipe(secret);
    return base::Fail(base::New("open account re-authentication challenge"));
  }
  accountReauthRequest request;
  request.DeviceCode = reply.DeviceCode;
  request.Interval = tokenPollInterval(reply.Interval);
  request.DeviceSecret = std::move(secret);
  request.Fingerprint = body.PublicKeyFingerprint;
  return request;
}

base::Result<std::string> Client::pollReplacementToken(const base::Context& ctx,
                                                       const std::string& workerID,
                                                       const accountReauthRequest& request) {
  deviceTokenBody body{
      .DeviceCode = request.DeviceCode,
      .DeviceSecret = request.DeviceSecret,
      .PublicKeyFingerprint = request.Fingerprint,
      .WorkerID = workerID,
  };
  deviceTokenResponse reply;
  BackendCall call{.Method = "POST", .Path = "/auth/device/token"};
  call.Body = RecordBody(body);
  call.Reply = DecodeRecord(&reply);
  base::Error err = core_->request(ctx, call);
  secret::Wipe(body.DeviceSecret);
  if (err) return base::Fail(err);
  const std::string sealed = TRY(decodeEnvelope(reply.AccessTokenEnvelope));
  return openSealedText(identity_, sealed, "open account re-authentication token");
}

Client::tokenWrite Client::writeReplacementToken(const std::string& token) {
  base::Error refused = checkReplacementToken(token, auth_.Token(), now());
  if (!refused && config_.WriteToken) {
    base::Error err = config_.WriteToken(token);
    // Any other failure of the writer is not reported: the old token stays in use
    // and the write is tried again after the next interval.
    if (err && !base::Is(err, ErrReplacementTokenRefused)) return tokenWrite::Retry;
    refused = err;
  }
  if (!refused) return tokenWrite::Written;
  base::Logf("quorbel-worker: keeping the current account token: %v", refused);
  return tokenWrite::Refused;
}

}  // namespace workerhttp
