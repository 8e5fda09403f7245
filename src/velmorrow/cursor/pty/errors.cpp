/*
 * Defines the transport's fixed failures as sentinels whose text begins "cursor pty: ". Callers
 * wrap them with "%w" to add detail and recognise them with base::Is.
 */
#include "velmorrow/cursor/pty/errors.h"

namespace velmorrow::cursor::pty {

const base::Error ErrInvalidOptions = base::Sentinel("cursor pty: invalid options");
const base::Error ErrNotStarted = base::Sentinel("cursor pty: client is not started");
const base::Error ErrHookNotReady = base::Sentinel("cursor pty: hook session is not ready");
const base::Error ErrSessionMismatch = base::Sentinel("cursor pty: session ID mismatch");
const base::Error ErrTurnFailed = base::Sentinel("cursor pty: turn failed");

}  // namespace velmorrow::cursor::pty
