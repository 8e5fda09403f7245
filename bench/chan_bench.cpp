// base::Chan and base::Select against a plain mutex and condition-variable queue,
// measured in the same run: items per second between two threads, and the round
// trip of a token through two blocked waiters. Prints each pair's ratio at the end.
#include <benchmark/benchmark.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>

#include "base/concurrency/chan.h"
#include "base/concurrency/context.h"
#include "base/concurrency/select.h"
#include "bench_ratio.h"

namespace {

constexpr std::size_t kCapacity = 128;

// The baseline: what a hand-written queue between two threads costs.
class CondVarQueue {
 public:
  explicit CondVarQueue(std::size_t capacity) : capacity_(capacity) {}

  bool Push(int value) {
    std::unique_lock lock(mu_);
    notFull_.wait(lock, [&] { return closed_ || items_.size() < capacity_; });
    if (closed_) return false;
    items_.push_back(value);
    notEmpty_.notify_one();
    return true;
  }
  std::optional<int> Pop() {
    std::unique_lock lock(mu_);
    notEmpty_.wait(lock, [&] { return closed_ || !items_.empty(); });
    if (items_.empty()) return std::nullopt;
    int value = items_.front();
    items_.pop_front();
    notFull_.notify_one();
    return value;
  }
  void Close() {
    std::lock_guard lock(mu_);
    closed_ = true;
    notFull_.notify_all();
    notEmpty_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable notFull_, notEmpty_;
  std::deque<int> items_;
  std::size_t capacity_;
  bool closed_ = false;
};

void BM_ChanThroughput(benchmark::State& state) {
  const base::Context ctx = base::Context::Background();
  base::Chan<int> chan(kCapacity);
  std::thread producer([&] {
    for (int i = 0; !chan.Send(ctx, i); ++i) {
    }
  });
  for (auto _ : state) benchmark::DoNotOptimize(chan.Recv(ctx));
  chan.Close();
  producer.join();
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ChanThroughput)->UseRealTime();

void BM_CondVarQueueThroughput(benchmark::State& state) {
  CondVarQueue queue(kCapacity);
  std::thread producer([&] {
    for (int i = 0; queue.Push(i); ++i) {
    }
  });
  for (auto _ : state) benchmark::DoNotOptimize(queue.Pop());
  queue.Close();
  producer.join();
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_CondVarQueueThroughput)->UseRealTime();

// Each iteration wakes the echoing thread, blocked in a Select beside a context and
// a signal as a session loop would be, and then is woken by its answer.
void BM_SelectWakeRoundTrip(benchmark::State& state) {
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  base::Chan<int> ping(1), pong(1);
  base::Signal unused;
  std::thread echo([&, ctx = ctx] {
    while (true) {
      std::optional<int> token;
      auto index =
          base::Select(base::RecvCase(ping, &token), base::SignalCase(unused), base::DoneCase(ctx));
      if (!index || *index != 0 || !token) return;
      if (pong.TrySend(*token)) return;
    }
  });
  for (auto _ : state) {
    (void)ping.TrySend(1);  // Never full: the previous token was answered.
    std::optional<int> answer;
    benchmark::DoNotOptimize(base::Select(base::RecvCase(pong, &answer), base::DoneCase(ctx)));
  }
  cancel();
  echo.join();
}
BENCHMARK(BM_SelectWakeRoundTrip)->UseRealTime();

void BM_CondVarWakeRoundTrip(benchmark::State& state) {
  CondVarQueue ping(1), pong(1);
  std::thread echo([&] {
    while (auto token = ping.Pop())
      if (!pong.Push(*token)) return;
  });
  for (auto _ : state) {
    ping.Push(1);
    benchmark::DoNotOptimize(pong.Pop());
  }
  ping.Close();
  pong.Close();
  echo.join();
}
BENCHMARK(BM_CondVarWakeRoundTrip)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  return benchratio::RunAndCompare(
      argc, argv,
      {{"BM_ChanThroughput/real_time", "BM_CondVarQueueThroughput/real_time"},
       {"BM_SelectWakeRoundTrip/real_time", "BM_CondVarWakeRoundTrip/real_time"}});
}
