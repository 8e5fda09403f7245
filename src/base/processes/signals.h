// Process-wide signal policy: SIGPIPE ignored, and SIGINT/SIGTERM turned into the
// cancellation of a context while the caller wants that (before, the default action
// ends the process).
#pragma once

#include <atomic>
#include <csignal>
#include <memory>
#include <thread>

#include "base/concurrency/context.h"
#include "base/result.h"
#include "base/system/fd.h"

namespace base {

// Ignores SIGPIPE for the whole process, so a write to a closed pipe or socket fails
// with EPIPE instead of killing us. Children get the default back (see Spawn).
// Idempotent; call early in main (and in test mains).
void IgnoreSIGPIPE();

// Failure of NotifyContext::Install while another installation is live.
extern const Error ErrSignalsInstalled;

// While it lives, SIGINT and SIGTERM no longer end the process: the first one
// cancels Context(). A handler writes the signal number to a self-pipe and one
// thread owned by this object turns it into the cancellation. Later signals are
// absorbed. Only one may be installed at a time in a process.
class NotifyContext {
 public:
  // Installs the handlers (remembering the dispositions they replace) and starts
  // the thread. The context is a child of parent.
  static Result<std::unique_ptr<NotifyContext>> Install(const Context& parent);

  NotifyContext(const NotifyContext&) = delete;
  NotifyContext& operator=(const NotifyContext&) = delete;
  ~NotifyContext() { Release(); }

  // Ends when a signal arrives, when parent ends, or at Release.
  const Context& Ctx() const { return ctx_; }
  // The first signal received, or 0.
  int Received() const { return received_.load(); }
  // Restores the previous dispositions, stops and joins the thread and cancels the
  // context. Safe to call twice; call from the owner's thread only.
  void Release();

 private:
  NotifyContext(Context ctx, ScopedCancel cancel, UniqueFd stop);
  void watch();

  Context ctx_;
  ScopedCancel cancel_;  // Ends ctx_, at the latest with this object.
  UniqueFd stop_;        // An eventfd that tells the thread to end.
  struct sigaction previousInt_ = {};
  struct sigaction previousTerm_ = {};
  std::atomic<int> received_{0};
  bool released_ = false;
  std::thread thread_;  // Last: starts after, and ends before, what it uses.
};

}  // namespace base
