/*
 * Tests Signal, a one-shot event. Fire returns true only the first time. OnFire callbacks run
 * once, in registration order, unless removed before firing, and one added after firing runs at
 * once. Wait and WaitUntil return once the signal has fired.
 */
#include "base/concurrency/signal.h"

#include <atomic>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace {

using namespace std::chrono_literals;

TEST(SignalTest, FiresOnceAndRunsEachCallbackOnce) {
  base::Signal signal;
  std::vector<int> order;
  signal.OnFire([&] { order.push_back(1); });
  // RemoveCallback needs the ID returned here; after firing, OnFire runs the callback at once and
  // returns 0.
  base::Signal::CallbackID removed = signal.OnFire([&] { order.push_back(2); });
  signal.OnFire([&] { order.push_back(3); });
  EXPECT_TRUE(signal.RemoveCallback(removed));
  EXPECT_FALSE(signal.RemoveCallback(removed)) << "a second removal finds nothing";
  EXPECT_TRUE(signal.Fire());
  EXPECT_FALSE(signal.Fire());
  EXPECT_EQ(order, (std::vector<int>{1, 3}));
  EXPECT_EQ(signal.OnFire([&] { order.push_back(4); }), 0u) << "runs at once once fired";
  EXPECT_EQ(order.back(), 4);
}

TEST(SignalTest, WaitUntilReportsWhetherItFired) {
  base::Signal signal;
  EXPECT_FALSE(signal.WaitUntil(std::chrono::steady_clock::now() + 10ms));
  signal.Fire();
  EXPECT_TRUE(signal.WaitUntil(std::chrono::steady_clock::now() + 10ms));
}

TEST(SignalTest, EveryWaiterWakes) {
  for (int round = 0; round < 50; ++round) {
    // A fresh Signal each round, so the waiters and the firer race in a new order every time.
    auto signal = std::make_unique<base::Signal>();
    std::atomic<int> woken = 0;
    std::vector<std::thread> waiters;
    for (int i = 0; i < 4; ++i)
      waiters.emplace_back([&] {
        signal->Wait();
        ++woken;
      });
    // Firing from its own thread lets Fire land before, during or after the waiters block.
    std::thread firer([&] { signal->Fire(); });
    for (auto& waiter : waiters) waiter.join();
    firer.join();
    EXPECT_EQ(woken, 4);
  }
}

}  // namespace
