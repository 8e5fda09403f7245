// The claude driver's session: one stream client for the session's life, one
// result waiter per prompt.
#pragma once

#include <memory>

#include "base/concurrency/context.h"
#include "base/result.h"
#include "velmorrow/claude/stream/options.h"

namespace workercore {
class Session;
}

namespace nativeagent {

// Starts the client under ctx and sends `prompt` (a prewarm's too). Every result
// waiter waits under ctx, so ctx must last as long as the session. A client that
// cannot be built (no program, a NUL in an argument) is joined with
// workercore::ErrAgentSetupRejected; a failure to start or to send is returned as it
// is, since the agent may have run.
base::Result<std::shared_ptr<workercore::Session>> openClaudeSession(
    const base::Context& ctx, velmorrow::claude::stream::Options options,
    const std::string& prompt);

}  // namespace nativeagent
