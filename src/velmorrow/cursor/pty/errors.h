// The Cursor transport's fixed failures, recognised with base::Is through any
// wrapping; a detail follows after ": ".
#pragma once

#include "base/error.h"

namespace velmorrow::cursor::pty {

// "cursor pty: invalid options": a construction or argument check failed.
extern const base::Error ErrInvalidOptions;
// "cursor pty: client is not started".
extern const base::Error ErrNotStarted;
// "cursor pty: hook session is not ready": no hook told the client that the agent's
// session is live before the control timeout.
extern const base::Error ErrHookNotReady;
// "cursor pty: session ID mismatch": a hook named another session than the one known.
extern const base::Error ErrSessionMismatch;
// "cursor pty: turn failed": the agent ended the turn with a failure status.
extern const base::Error ErrTurnFailed;

}  // namespace velmorrow::cursor::pty
