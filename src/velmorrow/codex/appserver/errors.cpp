/*
 * Turns the client's JSON-RPC and recovery failures into text and builds and recognises recovery
 * failures by their reason code.
 */
#include "velmorrow/codex/appserver/errors.h"

#include <memory>

#include "base/sprintf.h"

namespace velmorrow::codex::appserver {

std::string RPCError::message() const {
  return base::Sprintf("%s: %d: %s", ErrRPC.message(), Code, Message);
}

// Naming the sentinel here is what lets callers match the failure as ErrRPC.
std::vector<base::Error> RPCError::Unwrap() const { return {ErrRPC}; }

std::string RecoveryError::message() const {
  // An empty Detail drops its separator, so the text ends at the reason.
  if (Detail.empty()) return base::Sprintf("%s: %s", ErrRecoveryRequired.message(), Reason);
  return base::Sprintf("%s: %s: %s", ErrRecoveryRequired.message(), Reason, Detail);
}

std::vector<base::Error> RecoveryError::Unwrap() const { return {ErrRecoveryRequired}; }

base::Error Recovery(std::string_view reason, std::string_view detail) {
  auto err = std::make_shared<RecoveryError>();
  err->Reason = reason;
  err->Detail = detail;
  return base::Error(std::move(err));
}

bool IsRecovery(const base::Error& err, std::string_view reason) {
  const auto* recovery = base::As<RecoveryError>(err);
  // Any other error, or another reason, gives false.
  return recovery != nullptr && recovery->Reason == reason;
}

}  // namespace velmorrow::codex::appserver
