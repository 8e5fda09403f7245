// The session around an agent client that answers each prompt by itself (the
// claude stream, Cursor and ACP drivers): every prompt's one result awaited on a
// thread of its own, an agent whose connection ends between prompts ending the
// session, and a close that stops the agent before the waiters are joined.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/result.h"
#include "workercore/native_receipt.h"

namespace base {
class Context;
class Signal;
}  // namespace base

namespace workercore {
class Session;
struct Result;
}  // namespace workercore

namespace nativeagent {

// A prompt the agent was sent: its receipt, and the wait for the end of the turn that
// took it, which runs on a thread of its own under the session's context. The turn's
// result names the prompts it answered (AnsweredReceipts); one that names none
// answered this prompt alone. Prompts the agent took together in one turn end with
// one result: the waits of all but one of them give none.
struct sentPrompt {
  workercore::NativeReceipt Receipt;
  std::function<std::optional<workercore::Result>(const base::Context& ctx)> Await;
  // For an agent that may answer its prompts out of the order they were sent: once
  // Await returned, the prompt's place among the answers (1, 2, ... as the agent
  // answered; 0: none), so that results are queued in the order of the answers. Empty:
  // queued as soon as known, or in start order (promptClient::endsPromptsInOrder).
  std::function<std::uint64_t()> AnswerOrder{};
};

// What a driver's client does for the session around it. Safe from any thread.
class promptClient {
 public:
  virtual ~promptClient() = default;
  // Sends a prompt without waiting for its end. After a failure the prompt may or
  // may not have reached the agent.
  virtual base::Result<sentPrompt> begin(const base::Context& ctx, const std::string& prompt) = 0;
  // Asks the agent to end its running turn, which still ends with a result.
  virtual base::Error stop(const base::Context& ctx) = 0;
  // True when an agent that could not be told to stop is closed instead: once it is
  // gone the session is stopped too.
  virtual bool closeWhenStopFails() const { return false; }
  // True when the agent ends its prompts in the order they were sent, so their
  // results are queued in that order too, however their waiters are scheduled.
  virtual bool endsPromptsInOrder() const { return false; }
  // Stops the agent, so that every result wait ends. May be called again.
  virtual base::Error close() = 0;
  // Fires once the agent's connection has ended, when the session should watch for
  // that: an agent that dies between prompts then ends the session with
  // connectionResult(). Null: not watched.
  virtual const base::Signal* connectionEnded() const { return nullptr; }
  virtual workercore::Result connectionResult() const;
};

// The session around `client`, whose first prompt (a prewarm's too) is `first`.
// Every result wait runs under ctx, so ctx must last as long as the session. When
// `first` failed, closes the client and returns that failure.
base::Result<std::shared_ptr<workercore::Session>> openPromptSession(
    const base::Context& ctx, std::unique_ptr<promptClient> client, base::Result<sentPrompt> first);

}  // namespace nativeagent
