// Scripted behaviour for the in-process fakes: each call of a faked operation takes
// the next queued Step (or the standing one) and succeeds, fails, or blocks on a Gate
// until the test releases it or the call's context ends.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>

#include "base/concurrency/context.h"
#include "base/concurrency/signal.h"
#include "base/error.h"

namespace testsupport {

// A point where calls wait until the test releases them. Safe from any thread.
class Gate {
 public:
  Gate() = default;
  Gate(const Gate&) = delete;
  Gate& operator=(const Gate&) = delete;

  // Lets every waiting call, and every later one, go on.
  void Release();
  // How many calls have reached the gate so far (released or not).
  std::size_t Entered() const;
  // Blocks until `count` calls have reached the gate; false when `timeout` (a generous
  // bound against a hung test, not a timing assertion) passed first.
  bool WaitForEntered(std::size_t count,
                      std::chrono::milliseconds timeout = std::chrono::seconds(30)) const;
  // Waits at the gate: null once released, ctx.Err() when the context ends first.
  base::Error Pass(const base::Context& ctx);

 private:
  base::Signal released_;
  mutable std::mutex mu_;
  mutable std::condition_variable entered_cv_;
  std::size_t entered_ = 0;
};

// What one call does.
struct Step {
  enum class Kind { Succeed, Fail, Block, Outlast };
  Kind kind = Kind::Succeed;
  base::Error err;             // Fail: the failure; Block: the failure after release.
  std::shared_ptr<Gate> gate;  // Block and Outlast only.

  static Step Succeed() { return {}; }
  static Step Fail(base::Error failure) { return {Kind::Fail, std::move(failure), nullptr}; }
  // Waits at `gate`; then fails with `afterRelease` (null = succeeds). When the call's
  // context ends first the call fails with ctx.Err().
  static Step Block(std::shared_ptr<Gate> gate, base::Error afterRelease = nullptr) {
    return {Kind::Block, std::move(afterRelease), std::move(gate)};
  }
  // Waits at `gate`, and then until the call's context has ended, and fails with
  // `answer`: an answer that comes only once the caller's bound is over.
  static Step Outlast(std::shared_ptr<Gate> gate, base::Error answer) {
    return {Kind::Outlast, std::move(answer), std::move(gate)};
  }

  // Carries the step out for one call.
  base::Error Run(const base::Context& ctx) const;
};

// The steps of one operation: queued ones are used once each, in order; then the
// standing step (Succeed unless set). Safe from any thread.
class StepQueue {
 public:
  void Push(Step step);
  void SetAlways(Step step);
  void Clear();
  // Takes the step for the next call.
  Step Next();

 private:
  std::mutex mu_;
  std::deque<Step> queued_;
  Step always_;
};

}  // namespace testsupport
