// The fixed failures of owned process groups, and the typed failures a caller
// inspects: a start whose ownership could not be confirmed, and a child's exit.
#pragma once

#include <memory>
#include <string>

#include "base/error.h"
#include "base/sentinel.h"

namespace base {
class Signal;
}

namespace velmorrow::internal::nativeproc {

inline constexpr base::SentinelPrefix kSentinel{"nativeproc"};
inline const base::Error ErrInvalidStart = kSentinel("invalid start request");
inline const base::Error ErrIdentityUnknown = kSentinel("process identity could not be confirmed");
inline const base::Error ErrIdentityMismatch = kSentinel("process identity mismatch");
inline const base::Error ErrOwnershipUnconfirmed =
    kSentinel("process ownership could not be confirmed");
inline const base::Error ErrNoProgress = kSentinel("output reader made no progress");
inline const base::Error ErrPTYUnsupported = kSentinel("PTY is implemented only on Linux");

class orphanReaper;

// A child was started but its identity or process group could not be confirmed.
// The child is never signalled while this failure is held; a thread reaps it and
// then fires Reaped(). When the last copy of the failure goes, a child still
// running is killed (it is our own unreaped child, so its id cannot have been
// reused) and that thread is joined.
class OwnershipError final : public base::ErrorDetail {
 public:
  OwnershipError(base::Error cause, std::shared_ptr<orphanReaper> reaper);
  std::string message() const override;
  std::vector<base::Error> Unwrap() const override;
  // Fires once the started child has been waited for.
  const base::Signal& Reaped() const;

 private:
  base::Error cause_;
  std::shared_ptr<orphanReaper> reaper_;
};

// The wait failure of a child that exited with a non-zero status or was ended by
// a signal; its text reads as "exit status 3" or "signal: killed".
struct ExitError final : base::ErrorDetail {
  int Status = 0;  // The exit status when Signal is 0.
  int Signal = 0;  // The terminating signal, or 0.
  bool CoreDumped = false;
  std::string message() const override;
};

}  // namespace velmorrow::internal::nativeproc
