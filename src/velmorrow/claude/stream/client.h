// Drives one long-lived `claude` process in stream-json mode: each prompt is one
// JSON line on its standard input, its standard output is read as JSON lines, and
// a prompt is answered by the first "result" line after the agent echoed it. The
// first failure of the connection is kept and answers every waiting and later
// prompt.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/concurrency/chan.h"
#include "base/concurrency/context.h"
#include "base/concurrency/signal.h"
#include "base/result.h"
#include "base/system/fd.h"
#include "velmorrow/claude/stream/options.h"
#include "velmorrow/claude/stream/receipt.h"
#include "velmorrow/internal/nativeproc/reader_thread.h"
#include "velmorrow/internal/prompts/tracker.h"

namespace velmorrow::internal::nativeproc {
class OwnedProcess;
}

namespace velmorrow::claude::stream {

class Client;

// One prompt in flight, from BeginPrompt to the Await that claims it.
class Pending : public internal::prompts::Prompt<Receipt> {
 private:
  friend class Client;
  Pending(const Client* client, std::int64_t requestID, std::string text)
      : Prompt(client, requestID), text_(std::move(text)) {}

  const std::string text_;   // The prompt as sent, which its replay repeats.
  bool replayed_ = false;    // Guarded by the client's mu_.
  std::uint64_t lines_ = 0;  // Guarded by the client's mu_.
};

// All members are safe from any thread. The destructor closes the client (and, if
// the agent could not be stopped, ends its read loop anyway) and joins the read loop.
class Client {
 public:
  // Builds the command line and applies the defaults; nothing is started. Fails
  // with buildCommand's failures (wrapping ErrInvalidOptions).
  static base::Result<std::unique_ptr<Client>> New(Options options);
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;
  ~Client();

  // Starts the agent (once): an ended context gives its failure, a second start
  // wraps ErrInvalidOptions, and a failed start is returned unchanged.
  base::Error Start(const base::Context& ctx);
  // Writes one input frame. ErrNotStarted before Start; the recorded connection
  // failure once there is one. A write that fails, or that the context cuts off,
  // fails the connection ("claude stream: stdin: ..."). Blocks only while the
  // agent's input is full, at most until ctx ends.
  base::Result<std::shared_ptr<Pending>> BeginPrompt(const base::Context& ctx,
                                                     std::string_view prompt);
  // Waits for the prompt's result. A result the agent reports as failed is a
  // TurnError; a connection failure is returned as recorded. When ctx ends first the
  // connection fails with ctx's failure and the agent's process group is stopped; a
  // result of a turn it completed before the stop still answers the prompt.
  // A prompt of another client, or one already awaited, wraps ErrInvalidOptions.
  base::Result<Receipt> Await(const base::Context& ctx, const std::shared_ptr<Pending>& pending);
  // Interrupts the running turn (SIGINT to each confirmed member of the agent's
  // group); the turn still ends with its own result. Does nothing when the connection
  // failed or an interrupt is already outstanding, and gives
  // internal::prompts::ErrNoPromptRunning when every prompt was answered already. A
  // prompt's write that still waits for room after StopGrace means the agent does
  // not read its input, so no interrupt could end the turn: the connection fails
  // with ErrInputBlocked, which Cancel returns, and only Close (which cuts the
  // write) is left to do.
  base::Error Cancel();
  // Closes the agent's input and stops its process group, then waits for the read
  // loop. A stop that fails is returned and fails every pending prompt; a later
  // Close tries again.
  base::Error Close();

  std::string SessionID() const;
  // The last 32 KiB the agent wrote on its standard error.
  std::string StderrTail() const;
  // The full command line.
  const std::vector<std::string>& Command() const { return command_; }
  // Every accepted output line, as long as the queue has room; the rest is counted.
  const std::shared_ptr<base::Chan<Event>>& Events() const { return events_; }
  std::uint64_t DroppedEvents() const { return dropped_.load(); }
  // Fires once the read loop has finished.
  const base::Signal& Done() const { return done_; }
  // Why the connection ended, once Done has fired; null before.
  base::Error Failure() const;

 private:
  Client(Options options, std::vector<std::string> command);

  void readLoop();
  void handleLine(std::string_view line);
  // Marks the waiting prompts the user line replays. Called under mu_.
  static void markReplayed(const std::vector<std::shared_ptr<Pending>>& waiting,
                           const nlohmann::json& line);
  void completePrompts(const nlohmann::json& result, std::string_view line,
                       const std::vector<std::shared_ptr<Pending>>& completed);
  void appendStderr(std::string_view chunk);
  // Records the connection failure (the first one stays) and answers every pending
  // prompt with this one.
  void fail(const base::Error& err);
  void finish();
  base::Error writeFrame(const base::Context& ctx, int fd, std::string_view frame);

  const Options options_;
  const std::vector<std::string> command_;

  std::mutex writeMu_;   // Held across one frame's write; before cancelMu_ and mu_.
  std::mutex cancelMu_;  // Guards interruptRequested_; before mu_.
  bool interruptRequested_ = false;

  mutable std::mutex mu_;
  std::unique_ptr<internal::nativeproc::OwnedProcess> process_;  // Set once, at start.
  base::UniqueFd stdin_;
  bool started_ = false;
  bool closed_ = false;
  // Fires once the last frame begun is written (or its write failed); null before.
  std::shared_ptr<base::Signal> frameWritten_;
  std::string sessionID_;
  internal::prompts::Tracker<Pending> prompts_;  // Its failure is the connection's.
  std::string stderr_;

  // Begun by Close: a frame write still waiting for room gives up.
  internal::prompts::Closing closing_;

  base::Signal done_;
  std::once_flag finished_;
  const std::shared_ptr<base::Chan<Event>> events_;
  std::atomic<std::uint64_t> dropped_{0};
  // Last: the read loop uses every member above. Abandoned by the destructor when
  // the agent could not be stopped.
  internal::nativeproc::ReaderThread readLoop_;
};

}  // namespace velmorrow::claude::stream
