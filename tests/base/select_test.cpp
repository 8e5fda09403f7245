/*
 * Tests Select, which waits on a list of cases (receive, send, signal, context done and timer) and
 * returns the zero-based index of the case that fired, or an error. A parameterized table makes
 * each kind of case ready from another thread while Select blocks. Further tests cover a full
 * channel, a closed channel, null sources, the background context and an empty list. They also
 * check fairness across interleaved Selects and many threads selecting on shared channels.
 */
#include "base/concurrency/select.h"

#include <array>
#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/concurrency/chan.h"

namespace {

using namespace std::chrono_literals;
using SteadyClock = std::chrono::steady_clock;

// Background is never canceled and has no deadline, so a DoneCase on it never fires.
const base::Context kNoDeadline = base::Context::Background();

// The sources one Select waits on; each row of the table below makes one of them
// ready from another thread while the Select blocks.
struct Sources {
  // Capacity one and initially empty, so the receive case waits until a row sends an item.
  base::Chan<int> input{1};
  base::Chan<int> output{1};
  base::Signal signal;
  // A cancelable child of Background; calling ctx.second cancels it, which makes the DoneCase
  // ready.
  std::pair<base::Context, base::CancelFunc> ctx = base::WithCancel(kNoDeadline);
  // An hour away, so the timer stays out of the race unless a row sets timerSoon.
  SteadyClock::time_point deadline = SteadyClock::now() + 1h;

  Sources() { EXPECT_FALSE(output.TrySend(0)); }  // Full: the send case must wait.
  ~Sources() { ctx.second(); }
};

// One row: the index Select must return, the action that makes that case ready, and whether the
// timer should pass soon.
struct WakeCase {
  const char* name;
  std::size_t want;
  std::function<void(Sources&)> makeReady;
  bool timerSoon = false;  // The timer is set to pass shortly instead of in an hour.
};

class SelectWakeTest : public testing::TestWithParam<WakeCase> {};

TEST_P(SelectWakeTest, WakesOnTheCaseThatBecomesReady) {
  const WakeCase& c = GetParam();
  Sources sources;
  // The 30ms deadline falls after the trigger's 20ms sleep; the TimerPasses row has no makeReady,
  // so only the timer can fire.
  if (c.timerSoon) sources.deadline = SteadyClock::now() + 30ms;
  std::thread trigger([&] {
    std::this_thread::sleep_for(20ms);  // Usually after Select blocks; either order must work.
    if (c.makeReady) c.makeReady(sources);
  });
  std::optional<int> received;
  // The argument order fixes the indices: 0 receive, 1 send, 2 signal, 3 done, 4 timer. The want
  // column of kWakeCases must follow the same order.
  auto index = base::Select(base::RecvCase(sources.input, &received),
                            base::SendCase(sources.output, 5), base::SignalCase(sources.signal),
                            base::DoneCase(sources.ctx.first), base::TimerCase(sources.deadline));
  // Joined before the checks, so makeReady and its own expectations have finished.
  trigger.join();
  ASSERT_TRUE(index.has_value()) << index.error().message();
  EXPECT_EQ(*index, c.want);
  if (c.want == 0) {
    EXPECT_EQ(received, 42);
  }
  // Only in the RoomAppears row does the output hold 5: makeReady removed the 0 that filled it,
  // and Select then sent 5.
  if (c.want == 1) {
    EXPECT_EQ(sources.output.TryRecv().value(), 5);
  } else {
    EXPECT_EQ(sources.output.Len(), 1u) << "the value is sent only if chosen";
  }
}

const WakeCase kWakeCases[] = {
    {"ItemArrives", 0, [](Sources& s) { EXPECT_FALSE(s.input.TrySend(42)); }},
    {"RoomAppears", 1, [](Sources& s) { EXPECT_EQ(s.output.TryRecv().value(), 0); }},
    {"SignalFires", 2, [](Sources& s) { s.signal.Fire(); }},
    {"ContextEnds", 3, [](Sources& s) { s.ctx.second(); }},
    {"TimerPasses", 4, nullptr, /*timerSoon=*/true},
};
INSTANTIATE_TEST_SUITE_P(Table, SelectWakeTest, testing::ValuesIn(kWakeCases),
                         [](const auto& row) { return std::string(row.param.name); });

TEST(SelectTest, SendCaseWaitsForRoom) {
  base::Chan<int> chan(1);
  // Filling the single slot leaves the send case unable to proceed.
  ASSERT_FALSE(chan.TrySend(1));
  auto index = base::Select(base::SendCase(chan, 2), base::TimerCase(SteadyClock::now() + 20ms));
  ASSERT_TRUE(index.has_value());
  EXPECT_EQ(*index, 1u) << "no room: only the timer can fire";
  EXPECT_EQ(chan.Len(), 1u);
  EXPECT_EQ(chan.TryRecv().value(), 1);
  // With no deadline the timer case cannot win, and TryRecv has just freed the slot, so the send
  // fires at index 0.
  index = base::Select(base::SendCase(chan, 2), base::TimerCase(std::nullopt));
  ASSERT_TRUE(index.has_value());
  EXPECT_EQ(*index, 0u);
  EXPECT_EQ(chan.TryRecv().value(), 2);
}

TEST(SelectTest, ReceiveCaseReportsAClosedChannel) {
  auto chan = base::MakeChan<std::string>(1);
  ASSERT_FALSE(chan->TrySend("last"));
  chan->Close();
  std::optional<std::string> item;
  // A closed channel still yields its buffered item first; after that the receive keeps firing
  // with the item set to nullopt.
  ASSERT_EQ(base::Select(base::RecvCase(chan, &item)).value(), 0u);
  EXPECT_EQ(item, "last");
  ASSERT_EQ(base::Select(base::RecvCase(chan, &item)).value(), 0u);
  EXPECT_EQ(item, std::nullopt);
  ASSERT_EQ(base::Select(base::RecvCase(chan)).value(), 0u) << "a discarding receive also fires";
}

TEST(SelectTest, SendCaseOnAClosedChannelFails) {
  base::Chan<int> chan(1);
  chan.Close();
  // A send on a closed channel ends Select with ErrChanClosed instead of an index, even though a
  // case that never fires is also present.
  auto index = base::Select(base::SendCase(chan, 1), base::TimerCase(std::nullopt));
  ASSERT_FALSE(index.has_value());
  EXPECT_EQ(index.error(), base::ErrChanClosed);
}

TEST(SelectTest, NullSourcesAreNeverReady) {
  base::Chan<int>* noChan = nullptr;
  const base::Signal* noSignal = nullptr;
  // Null channel and signal pointers give cases that never become ready, so only the
  // already-passed timer at index 3 can fire.
  auto index = base::Select(base::RecvCase(noChan), base::SendCase(noChan, 1),
                            base::SignalCase(noSignal), base::TimerCase(SteadyClock::now()));
  ASSERT_TRUE(index.has_value());
  EXPECT_EQ(*index, 3u);
}

TEST(SelectTest, TheBackgroundContextNeverFires) {
  auto index = base::Select(base::DoneCase(kNoDeadline), base::TimerCase(SteadyClock::now() + 5ms));
  EXPECT_EQ(index.value(), 1u);
}

TEST(SelectTest, NoCasesIsAFailure) {
  // Both the span overload and the variadic call with no arguments return ErrNoSelectCases.
  EXPECT_EQ(base::Select(std::span<base::SelectCase* const>()).error(), base::ErrNoSelectCases);
  EXPECT_EQ(base::Select().error(), base::ErrNoSelectCases);
}

// Every ready case gets its share even when other Selects run on the same thread in
// between, as the ones inside Chan::Recv and WaitGroup::Wait do.
class SelectFairnessTest : public testing::TestWithParam<std::size_t> {};

TEST_P(SelectFairnessTest, InterleavedSelectsDoNotStarveAReadyCase) {
  const std::size_t readyCases = GetParam();
  std::vector<std::unique_ptr<base::Signal>> fired;
  std::vector<base::SignalCase> cases;
  for (std::size_t i = 0; i < readyCases; ++i) {
    // Each Signal lives behind a unique_ptr, so its address stays fixed as the vector grows,
    // because each SignalCase refers to one.
    fired.push_back(std::make_unique<base::Signal>());
    fired.back()->Fire();
    cases.emplace_back(*fired.back());
  }
  // caseList is filled only after cases has stopped growing, so these pointers into cases stay
  // valid.
  std::vector<base::SelectCase*> caseList;
  for (base::SignalCase& selectCase : cases) caseList.push_back(&selectCase);
  base::Signal unrelated;
  unrelated.Fire();
  std::vector<int> served(readyCases);
  constexpr int kRounds = 4000;
  for (int round = 0; round < kRounds; ++round) {
    auto index = base::Select(std::span<base::SelectCase* const>(caseList));
    ASSERT_TRUE(index.has_value());
    ++served[*index];
    // A separate Select between rounds, as Chan::Recv or WaitGroup::Wait would run, must not bias
    // where the next round starts.
    ASSERT_EQ(base::Select(base::SignalCase(unrelated)).value(), 0u);
  }
  // A random start gives each case kRounds / readyCases on average; half of that is
  // many standard deviations away, so only a bias fails here.
  for (std::size_t i = 0; i < readyCases; ++i) {
    SCOPED_TRACE(i);
    // For example, with 3 ready cases each must be served at least 4000 / 3 / 2 = 666 times.
    EXPECT_GE(served[i], kRounds / static_cast<int>(readyCases) / 2);
  }
}

INSTANTIATE_TEST_SUITE_P(ReadyCases, SelectFairnessTest, testing::Values(2, 3, 4),
                         [](const auto& row) { return std::to_string(row.param) + "Ready"; });

// Four threads take items from one bounded channel. Each item must be received exactly once, so
// the sum must be 1 + 2 + ... + 4000 = 8002000, and results must hold 4000 items.
TEST(SelectConcurrencyTest, ManySelectorsShareTheirSources) {
  constexpr int kSelectors = 4, kItems = 4000;
  auto work = base::MakeChan<int>(4);
  auto results = base::MakeUnboundedChan<int>();
  base::Signal stop;
  std::atomic<long> sum = 0;
  std::vector<std::thread> selectors;
  for (int i = 0; i < kSelectors; ++i) {
    selectors.emplace_back([&] {
      while (true) {
        std::optional<int> item;
        auto index = base::Select(base::RecvCase(work, &item), base::SignalCase(stop));
        ASSERT_TRUE(index.has_value());
        // Index 1 is the stop signal. A receive with no item means work is closed and drained,
        // which is how these threads end, since stop fires only after the joins.
        if (*index == 1 || !item) return;
        sum += *item;
        // results is unbounded, so this one-case send is not expected to wait.
        ASSERT_FALSE(base::Select(base::SendCase(results, *item)).error());
      }
    });
  }
  // Send blocks while all four slots are full, until a selector takes an item.
  for (int i = 1; i <= kItems; ++i) ASSERT_FALSE(work->Send(kNoDeadline, i));
  work->Close();
  for (auto& thread : selectors) thread.join();
  stop.Fire();
  EXPECT_EQ(sum, static_cast<long>(kItems) * (kItems + 1) / 2);
  EXPECT_EQ(results->Len(), static_cast<std::size_t>(kItems));
}

TEST(SelectConcurrencyTest, SignalFiringDuringTheWaitIsNeverMissed) {
  // Two hundred rounds give the race between Fire and the start of the wait many chances to hit a
  // lost wakeup.
  for (int round = 0; round < 200; ++round) {
    base::Signal signal;
    std::thread firer([&] { signal.Fire(); });
    auto index = base::Select(base::SignalCase(signal));
    firer.join();
    ASSERT_EQ(index.value(), 0u);
  }
}

}  // namespace
