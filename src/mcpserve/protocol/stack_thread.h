// A joinable thread whose stack size is chosen by its starter rather than taken from the
// process's stack limit, which new threads get by default and which may be as small as
// 512 KiB: the request threads walk values as deep as the JSON reader accepts.
#pragma once

#include <pthread.h>

#include <cstddef>
#include <functional>

#include "base/result.h"

namespace mcpserve {

// Owned by its starter; the destructor joins a thread not yet joined. Movable.
class StackThread {
 public:
  // Runs fn on a new thread with a stack of `stackBytes`. Fails with "start thread:
  // <reason>" when the system refuses it (fn is then not run).
  static base::Result<StackThread> Start(std::size_t stackBytes, std::function<void()> fn);

  StackThread(StackThread&& other) noexcept;
  StackThread& operator=(StackThread&& other) noexcept;
  StackThread(const StackThread&) = delete;
  StackThread& operator=(const StackThread&) = delete;
  ~StackThread() { Join(); }

  // Blocks until fn has returned. Safe to call twice; never from the thread itself.
  void Join();

 private:
  explicit StackThread(pthread_t thread) : thread_(thread), joinable_(true) {}

  pthread_t thread_{};
  bool joinable_ = false;
};

}  // namespace mcpserve
