#include "base/concurrency/deadline_timer.h"

#include <sys/timerfd.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <system_error>

namespace base::internal {
namespace {

// The kernel's form of a steady_clock time, which on Linux is CLOCK_MONOTONIC: the
// clock the timer runs on.
timespec monotonicTime(DeadlineTimer::TimePoint when) {
  const auto sinceStart = when.time_since_epoch();
  // An all-zero time would disarm the timer instead of firing it.
  if (sinceStart <= std::chrono::nanoseconds::zero()) return {0, 1};
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(sinceStart);
  const auto nanoseconds =
      std::chrono::duration_cast<std::chrono::nanoseconds>(sinceStart - seconds);
  return {static_cast<std::time_t>(seconds.count()), static_cast<long>(nanoseconds.count())};
}

void setTimer(int fd, const timespec& at) {
  itimerspec spec{};
  spec.it_value = at;
  // Fails only for a bad descriptor or time, neither of which can reach here.
  timerfd_settime(fd, TFD_TIMER_ABSTIME, &spec, nullptr);
}

}  // namespace

DeadlineTimer& DeadlineTimer::Instance() {
  static DeadlineTimer timer;
  return timer;
}

DeadlineTimer::~DeadlineTimer() {
  {
    std::lock_guard lock(mu_);
    if (!thread_.joinable()) return;
    stopping_ = true;
    setTimer(timerFD_, {0, 1});  // Due at once: the thread wakes and sees stopping_.
  }
  thread_.join();
  close(timerFD_);
}

std::uint64_t DeadlineTimer::Schedule(TimePoint when, std::function<void()> fn) {
  std::lock_guard lock(mu_);
  if (!thread_.joinable()) start();
  std::uint64_t id = nextID_++;
  entries_.emplace(std::make_pair(when, id), std::move(fn));
  dueTimes_.emplace(id, when);
  arm();
  return id;
}

void DeadlineTimer::Cancel(std::uint64_t id) {
  std::lock_guard lock(mu_);
  auto due = dueTimes_.find(id);
  if (due == dueTimes_.end()) return;
  entries_.erase(std::make_pair(due->second, id));
  dueTimes_.erase(due);
  arm();
}

std::uint64_t DeadlineTimer::Wakes() const {
  std::lock_guard lock(mu_);
  return wakes_;
}

// Called with mu_ held.
void DeadlineTimer::start() {
  int fd = timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC);
  if (fd < 0) throw std::system_error(errno, std::generic_category(), "create deadline timer");
  try {
    thread_ = std::thread([this] { run(); });
  } catch (...) {
    close(fd);
    throw;
  }
  timerFD_ = fd;
}

// Sets the kernel timer to the earliest pending deadline, or disarms it when none is
// left. Only a change of the earliest costs a system call, and neither setting nor
// disarming wakes the thread. Called with mu_ held.
void DeadlineTimer::arm() {
  if (stopping_) return;
  TimePoint first = entries_.empty() ? TimePoint::max() : entries_.begin()->first.first;
  if (first == armedFor_) return;
  armedFor_ = first;
  setTimer(timerFD_, first == TimePoint::max() ? timespec{0, 0} : monotonicTime(first));
}

void DeadlineTimer::run() {
  std::unique_lock lock(mu_);
  // The thread starts under Schedule's lock; the descriptor is set once that is released.
  const int fd = timerFD_;
  lock.unlock();
  for (;;) {
    std::uint64_t expirations = 0;
    // A read cut short by a signal, or woken by a timer set again meanwhile, only means
    // looking at the deadlines once more.
    static_cast<void>(read(fd, &expirations, sizeof expirations));
    lock.lock();
    if (stopping_) return;
    ++wakes_;
    // An expired timer is disarmed; arm() below sets it again from what is pending.
    armedFor_ = TimePoint::max();
    while (!entries_.empty() && entries_.begin()->first.first <= std::chrono::steady_clock::now()) {
      auto first = entries_.begin();
      std::function<void()> fn = std::move(first->second);
      dueTimes_.erase(first->first.second);
      entries_.erase(first);
      lock.unlock();
      fn();
      lock.lock();
      if (stopping_) return;
    }
    arm();
    lock.unlock();
  }
}

}  // namespace base::internal
