// The one thread that serves every context deadline in the process. It sleeps on a
// kernel timer set to the earliest deadline still pending, so a deadline cancelled
// before it falls due (most are: a request's timeout, a wait's limit) never wakes it.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <thread>
#include <utility>

namespace base::internal {

class DeadlineTimer {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;

  // The process's timer; its thread starts with the first Schedule.
  static DeadlineTimer& Instance();

  DeadlineTimer(const DeadlineTimer&) = delete;
  DeadlineTimer& operator=(const DeadlineTimer&) = delete;
  ~DeadlineTimer();  // Stops and joins the thread.

  // Runs fn on the timer's thread once `when` is reached, unless cancelled first; the
  // result names it for Cancel. fn must be quick and must not block. Throws
  // std::system_error when the thread or its timer cannot be made, as std::thread does.
  std::uint64_t Schedule(TimePoint when, std::function<void()> fn);
  // Drops a pending deadline; a deadline whose fn has started is left to finish.
  void Cancel(std::uint64_t id);

  // How many times the thread has woken from its timer so far; tests use it to see that
  // only deadlines that fall due wake it.
  std::uint64_t Wakes() const;

 private:
  DeadlineTimer() = default;

  void start();
  void run();
  void arm();

  mutable std::mutex mu_;
  int timerFD_ = -1;
  bool stopping_ = false;
  // What the kernel timer is set to now; max() while it is disarmed.
  TimePoint armedFor_ = TimePoint::max();
  std::uint64_t wakes_ = 0;
  std::uint64_t nextID_ = 1;
  std::map<std::pair<TimePoint, std::uint64_t>, std::function<void()>> entries_;
  std::map<std::uint64_t, TimePoint> dueTimes_;
  std::thread thread_;
};

}  // namespace base::internal
