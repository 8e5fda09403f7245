/*
 * Gives the nativeproc failure types their messages and unwrap chains, and renders a child's exit
 * as text. An OwnershipError with no cause falls back to the fixed unconfirmed-ownership failure
 * and exposes its reaper's signal.
 */
#include "velmorrow/internal/nativeproc/errors.h"

#include <string.h>

#include "base/concurrency/signal.h"
#include "base/sprintf.h"
#include "velmorrow/internal/nativeproc/orphan_reaper.h"

namespace velmorrow::internal::nativeproc {

OwnershipError::OwnershipError(base::Error cause, std::shared_ptr<orphanReaper> reaper)
    : cause_(std::move(cause)), reaper_(std::move(reaper)) {}

std::string OwnershipError::message() const {
  return cause_ ? cause_.message() : ErrOwnershipUnconfirmed.message();
}

std::vector<base::Error> OwnershipError::Unwrap() const {
  // Unwrapping yields the same error the message came from, so a check for the cause or the
  // sentinel agrees with the text.
  return {cause_ ? cause_ : ErrOwnershipUnconfirmed};
}

const base::Signal& OwnershipError::Reaped() const { return reaper_->Reaped(); }

namespace {
// Signal names as the Go runtime prints them: lower-case descriptions.
std::string signalName(int sig) {
  const char* text = sigdescr_np(sig);
  std::string name = text ? text : base::Sprintf("signal %d", sig);
  // Only the first letter is lowered, by the ASCII offset: a description "Killed" becomes
  // "killed".
  if (!name.empty() && name[0] >= 'A' && name[0] <= 'Z') name[0] = static_cast<char>(name[0] + 32);
  return name;
}
}  // namespace

std::string ExitError::message() const {
  // A zero Signal means a normal exit; for example, Status 3 reads "exit status 3".
  if (Signal == 0) return base::Sprintf("exit status %d", Status);
  std::string text = "signal: " + signalName(Signal);
  if (CoreDumped) text += " (core dumped)";
  return text;
}

}  // namespace velmorrow::internal::nativeproc
