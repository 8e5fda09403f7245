// The MCP server of `mcp-serve`: line-delimited JSON-RPC 2.0 on a byte stream. It answers
// the handshake and the listings itself and runs each `tools/call` through a Handler on a
// thread of its own, bounded in size, number and duration.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/concurrency/chan.h"
#include "base/concurrency/context.h"
#include "base/concurrency/signal.h"
#include "base/result.h"
#include "mcpserve/protocol/handler.h"
#include "mcpserve/protocol/inflight.h"
#include "mcpserve/protocol/registry.h"
#include "mcpserve/protocol/rpc.h"
#include "mcpserve/protocol/stack_thread.h"
#include "mcpserve/protocol/stream.h"

namespace mcpserve {

constexpr std::int64_t kMaxFrameBytes = 8 << 20;
constexpr int kMaxInflight = 32;

class Server {
 public:
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;
  // Joins the request threads if Serve did not get to.
  ~Server();

  // Serves until end of input, until the server is closed or ctx ends (noticed at the next
  // frame that would run on a request thread, which is left unanswered), or until a read
  // fails. Returns null in the first cases once every running call has been answered, and
  // the read failure otherwise, after cancelling and joining the running calls. Call from
  // one thread, once.
  base::Error Serve(const base::Context& ctx);
  // Marks the server closed. Any thread, any number of times.
  void Close();

 private:
  // A concurrent frame waiting for a request thread, with the copy of its bytes that the
  // request's spans point into (held apart, so that moving the job keeps it in place).
  struct Job {
    base::Context ctx;
    std::unique_ptr<std::string> frame;
    base::Result<rpcRequest> request;
  };

  friend base::Result<std::unique_ptr<Server>> New(Input*, Output*, Output*, Handler*, std::int64_t,
                                                   int, RegistrySource);
  Server(Input& input, Output& output, Output* diagnostics, Handler* handler,
         std::int64_t maxFrameBytes, int maxInflight, RegistrySource registry);

  bool initialized() const;
  void dispatch(const base::Context& ctx, std::string_view frame, base::Result<rpcRequest> request);
  // False when the system refuses another thread.
  bool startRequestThread();
  void runRequests();
  void joinRequestThreads();
  // Carries the frame out; returns the answer to write, if it gets one. `frame`, when given,
  // holds the bytes the request views: a tool call takes its arguments out of it, after
  // which the request's views are no longer read.
  std::optional<std::string> handleFrame(const base::Context& ctx,
                                         const base::Result<rpcRequest>& parsed,
                                         std::unique_ptr<std::string> frame = nullptr);
  // The answer to a request (`id` empty for none); nullopt for a call the client cancelled,
  // which gets none.
  std::optional<std::string> invoke(const base::Context& ctx, const rpcRequest& request,
                                    std::string_view id, std::unique_ptr<std::string> frame);
  std::string initialize(const rpcRequest& request, std::string_view id);
  std::optional<std::string> invokeTool(const base::Context& ctx, const rpcRequest& request,
                                        std::string_view id, std::unique_ptr<std::string> frame);
  std::optional<std::string> invokeHandler(const base::Context& ctx, std::string_view id,
                                           const ToolDefinition& tool, std::string arguments,
                                           std::chrono::seconds deadline);
  void cancelRequest(std::string_view params);
  void writeRaw(std::string_view frame);
  void diagnose(std::string_view message);

  Input& input_;
  Output& output_;
  Output* diagnostics_;  // Null: no diagnostic lines.
  Handler* handler_;     // Null: every call answers "handler is unavailable".
  const std::int64_t maxFrameBytes_;
  const RegistrySource registry_;
  base::Chan<bool> semaphore_;  // One item per running request thread.
  base::Signal closed_;
  std::atomic<bool> closedFlag_{false};
  std::mutex outputMu_;  // Held while one frame or diagnostic line is written.
  mutable std::shared_mutex stateMu_;
  bool initialized_ = false;  // Guarded by stateMu_.
  InflightTable inflight_;
  // Request threads are kept once started and take the next job when idle: waking a
  // waiting thread is cheaper than starting one, and on a busy machine much quicker.
  // There are never more than places taken in the semaphore, so no job waits for one.
  base::Chan<Job> jobs_{base::ChanMode::Unbounded};
  std::vector<StackThread> requestThreads_;  // Touched by the reading thread only.
  // Requests handed to the request threads and not yet answered (or done with, for
  // those that get no answer).
  std::atomic<std::size_t> unanswered_{0};
};

// Builds a server over the given streams; the caller keeps them, the handler and the
// diagnostics stream alive until the server is destroyed. maxFrameBytes below 1 means
// 8 MiB, maxInflight below 1 means 32; larger values than those are refused. `registry`
// defaults to DefaultRegistry and is called once here to refuse a bad catalogue.
base::Result<std::unique_ptr<Server>> New(Input* input, Output* output, Output* diagnostics,
                                          Handler* handler, std::int64_t maxFrameBytes,
                                          int maxInflight, RegistrySource registry = nullptr);

}  // namespace mcpserve
