// The Cursor driver's session: the transport client of one agent in a terminal, the
// hook bridge that feeds it, and the transcript each turn's reply is read from.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "base/concurrency/context.h"
#include "base/result.h"
#include "nativeagent/cursor_transcript.h"

namespace workercore {
class Session;
struct Turn;
}  // namespace workercore

namespace nativeagent {

// What the factory hands the Cursor opener.
struct cursorSetup {
  std::string Executable;                // Empty: "cursor-agent" on the search path.
  std::vector<std::string> Environment;  // The turn's agent environment.
  cursorTranscriptRoot TranscriptRoot = defaultCursorTranscriptRoot;
  // How long a stopped turn's reply may take to reach the transcript after the stop
  // (the agent writes it after the hook, up to a second late when loaded).
  std::chrono::nanoseconds LateReplyWait = std::chrono::seconds(3);
};

// Starts the agent under ctx with the turn's prompt as its first (a prewarm's
// too) and returns the session: one result per turn of the agent, naming the prompts
// its stop ended, with the reply that follows its prompt in the transcript. Every result waiter
// waits under ctx, so ctx must last as long as the session. Failures (the bridge, the client's
// options, the start) are returned as they are, after closing whatever was made.
base::Result<std::shared_ptr<workercore::Session>> openCursor(const base::Context& ctx,
                                                              const workercore::Turn& turn,
                                                              cursorSetup setup);

}  // namespace nativeagent
