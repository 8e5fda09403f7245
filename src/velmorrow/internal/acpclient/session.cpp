// Creating and loading sessions: the one authentication pass, and the session
// configuration that must be confirmed before a session takes prompts.
#include <shared_mutex>

#include "base/sprintf.h"
#include "base/text/strings.h"
#include "velmorrow/internal/acpclient/client.h"
#include "velmorrow/internal/acpclient/errors.h"
#include "velmorrow/internal/acpclient/protocol.h"

namespace velmorrow::internal::acpclient {
namespace {

// True only for an RPCError whose message, lowercased in ASCII, contains "authentication
// required"; "Authentication Required by agent" matches, while any other error type or wording
// goes back to the caller unchanged.
bool isAuthenticationRequired(const base::Error& err) {
  const auto* rpc = base::As<RPCError>(err);
  return rpc != nullptr &&
         base::LowerASCII(rpc->Message).find("authentication required") != std::string::npos;
}

}  // namespace

// Holds sessionMu_ exclusively from request to readiness, so no other create or load runs in
// between; the new ID is stored as not ready and becomes ready only once every wanted option is
// confirmed.
base::Result<std::string> Client::NewSession(const base::Context& ctx,
                                             const SessionOptions& options) {
  std::unique_lock sessionLock(sessionMu_);
  nlohmann::json result =
      TRY(sessionRequest(ctx, "session/new", newSessionParams(options_.Directory, options)));
  std::string sessionID = textMember(result, "sessionId");
  // An ID that trims to empty, such as "  ", counts as missing; otherwise it is stored as sent,
  // untrimmed.
  if (base::TrimSpace(sessionID).empty()) {
    return base::Fail(base::Errorf("%w: session/new returned no sessionId", ErrProtocolViolation));
  }
  {
    std::lock_guard lock(mu_);
    sessionID_ = sessionID;
    sessionReady_ = false;
  }
  // A configuration failure closes the client and is itself returned, so a session with
  // unconfirmed settings is never marked ready.
  if (base::Error err = configureSession(ctx, sessionID, offeredConfigOptions(result))) {
    (void)Close();  // The configuration failure is the one that matters.
    return base::Fail(err);
  }
  std::lock_guard lock(mu_);
  sessionReady_ = true;
  return sessionID;
}

base::Error Client::LoadSession(const base::Context& ctx, std::string_view sessionID,
                                const SessionOptions& options) {
  // Surrounding spaces are dropped, so " s1 " loads "s1"; an empty ID or one holding NUL is
  // refused before any lock or request.
  std::string id(base::TrimSpace(sessionID));
  if (id.empty() || id.find('\0') != std::string::npos) {
    return base::Errorf("%w: session/load requires an exact session ID", ErrInvalidOptions);
  }
  std::unique_lock sessionLock(sessionMu_);
  {
    // Cleared before the request, so the previous session is not ready during the load; if the
    // request fails it stays cleared and sessionID_ keeps the old ID.
    std::lock_guard lock(mu_);
    sessionReady_ = false;
  }
  nlohmann::json result =
      TRY(sessionRequest(ctx, "session/load", loadSessionParams(id, options_.Directory, options)));
  {
    std::lock_guard lock(mu_);
    sessionID_ = id;
  }
  if (base::Error err = configureSession(ctx, id, offeredConfigOptions(result))) {
    (void)Close();
    return err;
  }
  std::lock_guard lock(mu_);
  sessionReady_ = true;
  return nullptr;
}

// At most one authentication pass: an answer that is not an authentication-required error is
// returned as it is; otherwise authenticate runs once and, if it succeeds, the request is resent
// and that second answer returned, whatever it is.
base::Result<nlohmann::json> Client::sessionRequest(const base::Context& ctx,
                                                    std::string_view method,
                                                    const nlohmann::json& params) {
  base::Result<nlohmann::json> result = controlRequest(ctx, method, params);
  if (result || !isAuthenticationRequired(result.error())) return result;
  // After a failed pass the agent's own answer is the one worth reporting.
  if (!authenticate(ctx)) return result;
  return controlRequest(ctx, method, params);
}

// Works on a copy so no request is sent under mu_; methods with an empty ID are skipped, the first
// accepted one ends the search, and errors of rejected attempts are dropped.
bool Client::authenticate(const base::Context& ctx) {
  std::vector<AuthMethod> methods;
  {
    std::lock_guard lock(mu_);
    methods = authMethods_;
  }
  for (const AuthMethod& method : methods) {
    if (method.ID.empty()) continue;
    if (controlRequest(ctx, "authenticate", {{"methodId", method.ID}})) return true;
  }
  return false;
}

// Each response is taken as the whole current configuration, so the last must still hold every
// wanted value: for wanted {a:1, b:2}, answers {a:1} then {a:0, b:2} pass each per-key check but
// fail the final one. With nothing wanted, no request is sent.
base::Error Client::configureSession(const base::Context& ctx, const std::string& sessionID,
                                     const std::set<std::string>& offered) {
  // An option the agent does not offer is not asked for: agents answer such a
  // setting with success and leave it unset. One it offers must be confirmed.
  std::map<std::string, std::string> wanted;
  for (const auto& [key, value] : options_.SessionConfig) {
    if (offered.contains(key)) wanted.emplace(key, value);
  }
  std::map<std::string, std::string> current;
  // std::map walks its keys in ascending byte order.
  for (const auto& [key, value] : wanted) {
    nlohmann::json result = TRY(controlRequest(ctx, "session/set_config_option",
                                               setConfigOptionParams(sessionID, key, value)));
    base::Result<std::map<std::string, std::string>> options = decodeConfigOptions(result);
    if (!options) {
      return base::Errorf("%w: invalid session configuration response", ErrProtocolViolation);
    }
    current = std::move(*options);
    if (current[key] != value) {
      return base::Errorf("%w: session configuration %s=%q was not confirmed", ErrProtocolViolation,
                          key, value);
    }
  }
  for (const auto& [key, value] : wanted) {
    if (current[key] != value) {
      return base::Errorf("%w: final session configuration %s=%q was not confirmed",
                          ErrProtocolViolation, key, value);
    }
  }
  return nullptr;
}

}  // namespace velmorrow::internal::acpclient
