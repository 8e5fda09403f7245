// The Cursor transport's fixed failures, recognised with base::Is through any
// wrapping; a detail follows after ": ".
#pragma once

#include "base/error.h"
#include "base/sentinel.h"

namespace velmorrow::cursor::pty {

inline constexpr base::SentinelPrefix kSentinel{"cursor pty"};
// A construction or argument check failed.
inline const base::Error ErrInvalidOptions = kSentinel("invalid options");
inline const base::Error ErrNotStarted = kSentinel("client is not started");
// No hook told the client that the agent's session is live before the control
// timeout.
inline const base::Error ErrHookNotReady = kSentinel("hook session is not ready");
// A hook named another session than the one known.
inline const base::Error ErrSessionMismatch = kSentinel("session ID mismatch");
// The agent ended the turn with a failure status.
inline const base::Error ErrTurnFailed = kSentinel("turn failed");

}  // namespace velmorrow::cursor::pty
