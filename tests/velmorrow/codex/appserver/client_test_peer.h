// Reaches into an app-server client where a test needs a sync point or an event
// without a process behind it.
#pragma once

#include <fcntl.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "base/system/fd.h"
#include "velmorrow/codex/appserver/client.h"

namespace velmorrow::codex::appserver {

class ClientTestPeer {
 public:
  static std::uint64_t Generation(Client& client) {
    std::lock_guard lock(client.mu_);
    return client.generation_;
  }
  // Queues an event as if the current connection had received it.
  static void Push(Client& client, Event event) {
    client.pushEventGeneration(Generation(client), std::move(event));
  }
  static void Fail(Client& client, base::Error err) {
    client.failGeneration(Generation(client), std::move(err));
  }
  // What a connect or a close does to waiters begun before it.
  static void StartNewGeneration(Client& client) {
    std::lock_guard lock(client.mu_);
    ++client.generation_;
    client.signalLocked();
  }
  static base::Result<nlohmann::json> Request(Client& client, const base::Context& ctx,
                                              std::string_view method,
                                              const nlohmann::json& params) {
    return client.request(ctx, method, params);
  }
  static base::Result<Event> WaitEvent(Client& client, const base::Context& ctx,
                                       const Client::EventPredicate& accept) {
    return client.waitEvent(ctx, accept);
  }
  // Holds the state lock, which stops the read loop at its next line.
  static std::unique_lock<std::mutex> Lock(Client& client) {
    return std::unique_lock<std::mutex>(client.mu_);
  }
  // With the lock held: ends the app-server's input and returns its process.
  static std::shared_ptr<internal::nativeproc::OwnedProcess> EndInputLocked(Client& client) {
    client.stdin_->Reset();
    return client.process_;
  }
  static std::shared_ptr<internal::nativeproc::OwnedProcess> Process(Client& client) {
    std::lock_guard lock(client.mu_);
    return client.process_;
  }
  // A second, blocking read end of the current app-server's input, opened through
  // /proc: a read from it returns once the client has begun a line, so a test can
  // end a write's context at a point the write has certainly reached.
  static base::UniqueFd OpenInputTap(Client& client) {
    std::lock_guard lock(client.mu_);
    const std::string path = "/proc/self/fd/" + std::to_string(client.stdin_->Get());
    return base::UniqueFd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  }
  // Waits for the client's read loops and close threads to finish.
  static bool WaitThreads(Client& client) {
    return client.threads_.WaitUntil(std::chrono::steady_clock::now() + std::chrono::seconds(30));
  }
};

}  // namespace velmorrow::codex::appserver
