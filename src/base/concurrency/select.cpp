#include "base/concurrency/select.h"

#include <algorithm>
#include <random>

namespace base {

const Error ErrNoSelectCases = Sentinel("select with no cases");

namespace internal {

void WakerList::Remove(Waker* waker) {
  auto found = std::find(wakers_.begin(), wakers_.end(), waker);
  if (found == wakers_.end()) return;
  *found = wakers_.back();
  wakers_.pop_back();
}

bool NeverDone(const Context& ctx) {
  static const Signal* const backgroundDone = &Context::Background().Done();
  return &ctx.Done() == backgroundDone;
}

void SignalWatch::Watch(const std::shared_ptr<Waker>& waker) {
  if (signal_ == nullptr) return;
  // The callback holds the waker: a Fire already under way may still run it after
  // Unwatch has returned.
  callback_ = signal_->OnFire([waker] { waker->Wake(); });
}

void SignalWatch::Unwatch() {
  if (signal_ != nullptr && callback_ != 0) signal_->RemoveCallback(callback_);
  callback_ = 0;
}

struct SelectRunner {
  // The index of the first case that completes, looking from `start` on.
  static Result<std::optional<std::size_t>> complete(std::span<SelectCase* const> cases,
                                                     std::size_t start) {
    for (std::size_t step = 0; step < cases.size(); ++step) {
      std::size_t index = (start + step) % cases.size();
      if (TRY(cases[index]->TryComplete())) return index;
    }
    return std::nullopt;
  }

  static std::optional<std::chrono::steady_clock::time_point> earliestWake(
      std::span<SelectCase* const> cases) {
    std::optional<std::chrono::steady_clock::time_point> earliest;
    for (SelectCase* selectCase : cases) {
      auto at = selectCase->WakeAt();
      if (at && (!earliest || *at < *earliest)) earliest = at;
    }
    return earliest;
  }

  static Result<std::size_t> wait(std::span<SelectCase* const> cases, std::size_t start) {
    // One waker per thread, reused: a thread waits in one Select at a time, and a
    // late wake left over from an earlier Select only costs one more look.
    thread_local const std::shared_ptr<Waker> waker = std::make_shared<Waker>();
    waker->Reset();
    for (SelectCase* selectCase : cases) selectCase->Watch(waker);
    auto deadline = earliestWake(cases);
    Result<std::optional<std::size_t>> found;
    // Registered first, looked at second: a change after the look wakes the waker.
    while (true) {
      found = complete(cases, start);
      if (!found || *found) break;
      waker->WaitUntil(deadline);
    }
    for (SelectCase* selectCase : cases) selectCase->Unwatch();
    if (!found) return Fail(found.error());
    return **found;
  }
};

}  // namespace internal

Result<bool> TimerCase::TryComplete() {
  return deadline_ && std::chrono::steady_clock::now() >= *deadline_;
}

Result<std::size_t> Select(std::span<SelectCase* const> cases) {
  if (cases.empty()) return Fail(ErrNoSelectCases);
  // A random start per call: a counter would be shared by every Select on the thread
  // (those inside Chan, WaitGroup and OnceError too), and an unrelated Select between
  // two of ours could then bring each of them to the same start every time.
  thread_local std::minstd_rand generator(std::random_device{}());
  std::size_t start = std::uniform_int_distribution<std::size_t>(0, cases.size() - 1)(generator);
  auto found = TRY(internal::SelectRunner::complete(cases, start));
  if (found) return *found;
  return internal::SelectRunner::wait(cases, start);
}

}  // namespace base
