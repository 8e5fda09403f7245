/*
 * Runs a callable on a new POSIX thread whose stack size the caller picks, and joins it at most
 * once. Start moves the callable into a heap box and passes the raw pointer to runFunction, which
 * takes the box back, runs it and deletes it. The attributes guard destroys the attribute set on
 * every return path. Moves hand over the joinable flag, so exactly one object joins a given
 * thread.
 */
#include "mcpserve/protocol/stack_thread.h"

#include <memory>
#include <utility>

#include "base/system/os_error.h"

namespace mcpserve {
namespace {

void* runFunction(void* raw) {
  std::unique_ptr<std::function<void()>> fn(static_cast<std::function<void()>*>(raw));
  (*fn)();
  return nullptr;
}

struct attributes {
  pthread_attr_t attr{};
  attributes() { ::pthread_attr_init(&attr); }
  ~attributes() { ::pthread_attr_destroy(&attr); }
  attributes(const attributes&) = delete;
  attributes& operator=(const attributes&) = delete;
};

}  // namespace

base::Result<StackThread> StackThread::Start(std::size_t stackBytes, std::function<void()> fn) {
  attributes settings;
  if (int err = ::pthread_attr_setstacksize(&settings.attr, stackBytes); err != 0)
    return base::Fail(base::ErrnoError("start thread", err));
  auto owned = std::make_unique<std::function<void()>>(std::move(fn));
  pthread_t thread{};
  if (int err = ::pthread_create(&thread, &settings.attr, runFunction, owned.get()); err != 0)
    return base::Fail(base::ErrnoError("start thread", err));
  // The box is released only after pthread_create succeeds, so on a failed start `owned` still
  // deletes the callable unrun.
  [[maybe_unused]] auto* running = owned.release();  // The thread deletes it.
  return StackThread(thread);
}

StackThread::StackThread(StackThread&& other) noexcept
    : thread_(other.thread_), joinable_(std::exchange(other.joinable_, false)) {}

StackThread& StackThread::operator=(StackThread&& other) noexcept {
  if (this != &other) {
    // The thread this object held is joined before it takes over the other one's.
    Join();
    thread_ = other.thread_;
    joinable_ = std::exchange(other.joinable_, false);
  }
  return *this;
}

void StackThread::Join() {
  if (!joinable_) return;
  ::pthread_join(thread_, nullptr);
  joinable_ = false;
}

}  // namespace mcpserve
