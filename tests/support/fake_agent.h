// In-process agent fakes for runtime tests: a FakeAgentFactory that records the turns
// it is asked to open and hands out FakeSessions whose results the test feeds and whose
// Send, Stop and Close run by script.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/concurrency/chan.h"
#include "base/concurrency/context.h"
#include "support/fake_script.h"
#include "workercore/agent_factory.h"
#include "workercore/initial_receipt_session.h"
#include "workercore/native_receipt.h"
#include "workercore/result.h"
#include "workercore/session.h"
#include "workercore/turn.h"

namespace testsupport {

enum class SessionOp { Send, Stop, Close };

// One recorded session call.
struct SessionCall {
  SessionOp Op = SessionOp::Send;
  std::string CommandID;  // Send only.
  std::string Prompt;     // Send only.
};

// A live session whose results come from the test. Safe from any thread. Send
// returns the next queued receipt, else "receipt-<n>" counting from 1; a Stop whose
// step succeeds ends the turn with a "stopped" result, as an agent that takes the stop
// does (unless LeaveTurnsAtStop); Close closes the results queue (the agent's stream
// ends) after its step succeeds.
class FakeSession : public workercore::Session {
 public:
  // `openedUnder`: the context of the opening, which a real session lives under.
  explicit FakeSession(workercore::Turn turn,
                       base::Context openedUnder = base::Context::Background());
  FakeSession(const FakeSession&) = delete;
  FakeSession& operator=(const FakeSession&) = delete;

  // The turn it was opened for.
  const workercore::Turn& OpenedTurn() const { return turn_; }
  // The context it was opened under: a real agent ends when it does.
  const base::Context& OpenedUnder() const { return openedUnder_; }

  // Feeding results, in the order the runtime will read them.
  void Feed(workercore::Result result);
  void FeedEvent(workercore::SessionEvent event);
  // Ends the turn with a result without an event.
  void EndTurn(std::string status, std::string output = "");
  // Ends the agent's result stream.
  void CloseResults();

  // Scripting.
  void Script(SessionOp op, Step step);
  void ScriptAlways(SessionOp op, Step step);
  void QueueReceipt(workercore::NativeReceipt receipt);
  // From now on a Stop that succeeds ends no turn: the agent's turn had ended by itself,
  // or the test ends it.
  void LeaveTurnsAtStop();

  // The record.
  std::vector<SessionCall> Calls() const;
  std::size_t CountOf(SessionOp op) const;
  bool WaitForCalls(SessionOp op, std::size_t count,
                    std::chrono::milliseconds timeout = std::chrono::seconds(30)) const;

  // workercore::Session
  base::Error Close() override;
  std::shared_ptr<base::Chan<workercore::Result>> Results() override;
  base::Result<workercore::NativeReceipt> Send(const base::Context& ctx,
                                               const std::string& commandID,
                                               const std::string& prompt) override;
  base::Error Stop(const base::Context& ctx) override;

 private:
  Step recordAndTakeStep(SessionCall call);
  StepQueue& steps(SessionOp op);

  const workercore::Turn turn_;
  const base::Context openedUnder_;
  const std::shared_ptr<base::Chan<workercore::Result>> results_;
  StepQueue send_;
  StepQueue stop_;
  StepQueue close_;
  mutable std::mutex mu_;
  mutable std::condition_variable recorded_;
  std::vector<SessionCall> calls_;
  std::vector<workercore::NativeReceipt> receipts_;
  std::size_t sent_ = 0;
  bool stopEndsTurn_ = true;  // Guarded by mu_.
};

// A FakeSession that also offers the initial-receipt capability.
class FakeReceiptSession : public FakeSession, public workercore::initialReceiptSession {
 public:
  FakeReceiptSession(workercore::Turn turn, workercore::NativeReceipt initial,
                     base::Context openedUnder);
  workercore::NativeReceipt InitialReceipt() override;

 private:
  const workercore::NativeReceipt initial_;
};

// Opens FakeSessions. Safe from any thread. Each Open records the turn, runs the next
// step (a failure returns it, and no session is made) and makes a session: a
// FakeReceiptSession when an initial receipt is set (SetInitialReceipt), else a plain
// FakeSession.
class FakeAgentFactory : public workercore::AgentFactory {
 public:
  void Script(Step step);
  void ScriptAlways(Step step);
  // Sessions opened from now on offer InitialReceipt with this receipt; nullopt makes
  // them plain sessions again.
  void SetInitialReceipt(std::optional<workercore::NativeReceipt> receipt);

  // The turns asked for, including those whose Open failed.
  std::vector<workercore::Turn> Turns() const;
  // The sessions opened so far, in order.
  std::vector<std::shared_ptr<FakeSession>> Sessions() const;
  // Blocks until `count` sessions were opened and returns the last of them (nullptr
  // after the timeout).
  std::shared_ptr<FakeSession> WaitForSession(
      std::size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(30)) const;

  base::Result<std::shared_ptr<workercore::Session>> Open(const base::Context& ctx,
                                                          const workercore::Turn& turn) override;

 private:
  StepQueue steps_;
  mutable std::mutex mu_;
  mutable std::condition_variable opened_;
  std::optional<workercore::NativeReceipt> initialReceipt_;
  std::vector<workercore::Turn> turns_;
  std::vector<std::shared_ptr<FakeSession>> sessions_;
};

}  // namespace testsupport
