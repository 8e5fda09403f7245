/*
 * Exercises base::Chan, a queue that passes items between threads. TrySend and Send return an
 * Error that tests false on success. Recv and TryRecv return a result holding an optional item:
 * nullopt once the channel is closed and drained, or an error when the context ends or, for
 * TryRecv, when nothing is ready. The tests cover capacity limits, the unbounded and single-slot
 * makers, Close and draining, move-only items, context endings, and delivery across several
 * producers and consumers.
 */
#include "base/concurrency/chan.h"

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace {

using namespace std::chrono_literals;

// This context never ends, so a wait on it ends only when an item arrives, room appears, or Close
// is called.
const base::Context kBackground = base::Context::Background();

// With capacity 2, the third TrySend fails at once with ErrChanFull and queues nothing. One Recv
// makes room again, and items come out in send order.
TEST(ChanTest, BoundedTrySendOnAFullChannelFailsAtOnce) {
  base::Chan<int> chan(2);
  EXPECT_FALSE(chan.TrySend(1));
  EXPECT_FALSE(chan.TrySend(2));
  EXPECT_EQ(chan.TrySend(3), base::ErrChanFull);
  EXPECT_EQ(chan.Len(), 2u);
  EXPECT_EQ(chan.Recv(kBackground).value(), 1);
  EXPECT_FALSE(chan.TrySend(3));
  EXPECT_EQ(chan.Recv(kBackground).value(), 2);
  EXPECT_EQ(chan.Recv(kBackground).value(), 3);
}

TEST(ChanTest, ZeroCapacityIsTakenAsOne) {
  base::Chan<int> chan(0);
  EXPECT_FALSE(chan.TrySend(1));
  EXPECT_EQ(chan.TrySend(2), base::ErrChanFull);
}

TEST(ChanTest, UnboundedNeverRefusesASend) {
  auto chan = base::MakeUnboundedChan<int>();
  for (int i = 0; i < 10000; ++i) ASSERT_FALSE(chan->Send(kBackground, i));
  EXPECT_EQ(chan->Len(), 10000u);
  for (int i = 0; i < 10000; ++i) ASSERT_EQ(chan->TryRecv().value(), i);
}

// The slot's second send replaces the first item instead of failing or blocking, so Len stays 1
// and only "second" is received.
TEST(ChanTest, SlotKeepsTheLatestItem) {
  auto slot = base::MakeSlot<std::string>();
  EXPECT_FALSE(slot->TrySend("first"));
  EXPECT_FALSE(slot->Send(kBackground, "second"));
  EXPECT_EQ(slot->Len(), 1u);
  EXPECT_EQ(slot->TryRecv().value(), "second");
  EXPECT_EQ(slot->TryRecv().error(), base::ErrChanEmpty);
}

// Close returns true only the first time. After it, sends fail, but queued items are still
// received in order; only after the last one do Recv and TryRecv yield nullopt rather than an
// error.
TEST(ChanTest, CloseThenDrain) {
  auto chan = base::MakeChan<std::string>(4);
  ASSERT_FALSE(chan->Send(kBackground, "a"));
  ASSERT_FALSE(chan->Send(kBackground, "b"));
  EXPECT_TRUE(chan->Close());
  EXPECT_FALSE(chan->Close()) << "a second close changes nothing";
  EXPECT_TRUE(chan->Closed());
  EXPECT_EQ(chan->Send(kBackground, "c"), base::ErrChanClosed);
  EXPECT_EQ(chan->TrySend("c"), base::ErrChanClosed);
  EXPECT_EQ(chan->Send(kBackground, "c").message(), "send on closed channel");
  EXPECT_EQ(chan->Recv(kBackground).value(), "a");
  EXPECT_EQ(chan->TryRecv().value(), "b");
  EXPECT_EQ(chan->Recv(kBackground).value(), std::nullopt);
  EXPECT_EQ(chan->TryRecv().value(), std::nullopt);
}

TEST(ChanTest, TryRecvOnAnOpenEmptyChannelFails) {
  base::Chan<int> chan(1);
  EXPECT_EQ(chan.TryRecv().error(), base::ErrChanEmpty);
  EXPECT_EQ(chan.TryRecv().error().message(), "channel empty");
}

TEST(ChanTest, CarriesMoveOnlyItems) {
  base::Chan<std::unique_ptr<int>> chan(1);
  ASSERT_FALSE(chan.Send(kBackground, std::make_unique<int>(7)));
  auto item = chan.Recv(kBackground);
  ASSERT_TRUE(item.has_value() && item->has_value());
  EXPECT_EQ(***item, 7);
}

// Four receivers wait on an empty channel and four senders wait on a full one that nobody reads,
// so none can finish before Close. Close must then wake every one of them: receivers get nullopt
// and senders get ErrChanClosed.
TEST(ChanTest, CloseWakesEveryWaiter) {
  auto empty = base::MakeChan<int>(1);
  auto full = base::MakeChan<int>(1);
  ASSERT_FALSE(full->TrySend(0));
  constexpr int kWaiters = 4;
  std::atomic<int> receivedClosed = 0, refusedSends = 0;
  std::vector<std::thread> threads;
  for (int i = 0; i < kWaiters; ++i) {
    threads.emplace_back([&] {
      auto item = empty->Recv(kBackground);
      if (item.has_value() && !item->has_value()) ++receivedClosed;
    });
    threads.emplace_back([&] {
      if (full->Send(kBackground, 1) == base::ErrChanClosed) ++refusedSends;
    });
  }
  std::this_thread::sleep_for(20ms);  // Lets most of them block; the result holds either way.
  empty->Close();
  full->Close();
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(receivedClosed, kWaiters);
  EXPECT_EQ(refusedSends, kWaiters);
  EXPECT_EQ(full->TryRecv().value(), 0) << "the item queued before Close is still there";
}

struct EndCase {
  const char* name;
  bool useDeadline;         // Otherwise the context is cancelled from another thread.
  const base::Error* want;  // A pointer: the failures are set up after this table.
};

// Runs each test once with a cancel and once with a deadline, both ending about 30 ms after setup.
class ChanEndTest : public testing::TestWithParam<EndCase> {
 protected:
  // A context that ends while the caller blocks.
  std::pair<base::Context, base::CancelFunc> endingContext() {
    if (GetParam().useDeadline) return base::WithTimeout(kBackground, 30ms);
    auto [ctx, cancel] = base::WithCancel(kBackground);
    // The copied cancel stays callable after this function returns. The thread is joined in
    // TearDown because destroying a joinable std::thread terminates the program.
    canceller_ = std::thread([cancel = cancel] {
      std::this_thread::sleep_for(30ms);
      cancel();
    });
    return {ctx, cancel};
  }
  void TearDown() override {
    if (canceller_.joinable()) canceller_.join();
  }
  std::thread canceller_;
};

TEST_P(ChanEndTest, RecvEndsWithTheContextsFailure) {
  base::Chan<int> chan(1);
  auto [ctx, cancel] = endingContext();
  auto item = chan.Recv(ctx);
  ASSERT_FALSE(item.has_value());
  EXPECT_EQ(item.error(), *GetParam().want);
  cancel();
}

TEST_P(ChanEndTest, SendEndsWithTheContextsFailure) {
  base::Chan<int> chan(1);
  ASSERT_FALSE(chan.TrySend(1));
  auto [ctx, cancel] = endingContext();
  EXPECT_EQ(chan.Send(ctx, 2), *GetParam().want);
  EXPECT_EQ(chan.Len(), 1u) << "a failed send queues nothing";
  cancel();
}

TEST_P(ChanEndTest, AnEndedContextFailsAWaitAtOnce) {
  base::Chan<int> chan(1);
  ASSERT_FALSE(chan.TrySend(1));
  auto [ctx, cancel] = endingContext();
  // Waits until the context has ended before any channel call. Send then fails at once, yet Recv
  // still returns a ready item and fails with the context's error only when none is left.
  ctx.Done().Wait();
  EXPECT_EQ(chan.Send(ctx, 2), *GetParam().want);
  EXPECT_EQ(chan.Recv(ctx).value(), 1) << "a ready item is still received";
  EXPECT_EQ(chan.Recv(ctx).error(), *GetParam().want);
  cancel();
}

const EndCase kEndCases[] = {
    {"Cancelled", false, &base::ErrCanceled},
    {"DeadlinePassed", true, &base::ErrDeadlineExceeded},
};
INSTANTIATE_TEST_SUITE_P(Table, ChanEndTest, testing::ValuesIn(kEndCases),
                         [](const auto& row) { return std::string(row.param.name); });

// 4 producers send 2000 distinct values each, 0 to 7999, through room for 8 items. Close comes
// only after every producer has returned, so no send is refused and consumers stop at nullopt once
// the queue is drained. Each value must be counted exactly once.
TEST(ChanConcurrencyTest, EveryItemArrivesExactlyOnce) {
  constexpr int kProducers = 4, kConsumers = 4, kPerProducer = 2000;
  auto chan = base::MakeChan<int>(8);
  std::vector<std::atomic<int>> seen(kProducers * kPerProducer);
  std::vector<std::thread> producers, consumers;
  for (int p = 0; p < kProducers; ++p) {
    producers.emplace_back([&, p] {
      for (int i = 0; i < kPerProducer; ++i)
        ASSERT_FALSE(chan->Send(kBackground, p * kPerProducer + i));
    });
  }
  for (int c = 0; c < kConsumers; ++c) {
    consumers.emplace_back([&] {
      while (true) {
        auto item = chan->Recv(kBackground);
        ASSERT_TRUE(item.has_value());
        if (!item->has_value()) return;
        ++seen[static_cast<std::size_t>(**item)];
      }
    });
  }
  for (auto& thread : producers) thread.join();
  chan->Close();
  for (auto& thread : consumers) thread.join();
  for (std::size_t i = 0; i < seen.size(); ++i) ASSERT_EQ(seen[i], 1) << "item " << i;
}

// With room for one item, the sender blocks on almost every send; the receiver checks that all 500
// arrive in order.
TEST(ChanConcurrencyTest, BlockedSendersProceedAsRoomAppears) {
  base::Chan<int> chan(1);
  constexpr int kItems = 500;
  std::thread sender([&] {
    for (int i = 0; i < kItems; ++i) ASSERT_FALSE(chan.Send(kBackground, i));
  });
  for (int i = 0; i < kItems; ++i) ASSERT_EQ(chan.Recv(kBackground).value(), i);
  sender.join();
  EXPECT_EQ(chan.Len(), 0u);
}

}  // namespace
