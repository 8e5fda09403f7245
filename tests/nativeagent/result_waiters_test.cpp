// The results queue of a session that waits for each prompt on a thread of its own:
// results of waits that end out of turn, queued in start order when asked.
#include "nativeagent/result_waiters.h"

#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/concurrency/context.h"
#include "base/concurrency/signal.h"
#include "workercore/result.h"

namespace nativeagent {
namespace {

workercore::Result idleWith(const std::string& output) {
  workercore::Result result;
  result.Status = "idle";
  result.Output = output;
  return result;
}

// The later prompt's wait ends first; the earlier one's only once the later one's
// wait has returned. With `answered`, the agent answered the earlier prompt first.
std::vector<std::string> outputsOfWaitsEndingOutOfTurn(bool inStartOrder, bool answered = false) {
  resultWaiters waiters(inStartOrder);
  base::Signal secondEnded;
  auto answer = [answered](std::uint64_t order) -> std::function<std::uint64_t()> {
    if (!answered) return nullptr;
    return [order] { return order; };
  };
  waiters.start(
      [&] {
        secondEnded.Wait();
        return idleWith("first");
      },
      answer(1));
  waiters.start(
      [&] {
        secondEnded.Fire();
        return idleWith("second");
      },
      answer(2));
  std::vector<std::string> outputs;
  for (int i = 0; i < 2; ++i) {
    auto result = waiters.results()->Recv(base::Context::Background());
    if (result && *result) outputs.push_back((*result)->Output);
  }
  waiters.close();
  return outputs;
}

TEST(ResultWaitersTest, InStartOrderAResultWaitsForTheOnesStartedBefore) {
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE(round);
    EXPECT_EQ(outputsOfWaitsEndingOutOfTurn(/*inStartOrder=*/true),
              (std::vector<std::string>{"first", "second"}));
  }
}

// Results that know their place among the agent's answers are queued in that order,
// however their waiters wake.
TEST(ResultWaitersTest, InAnswerOrderAResultWaitsForTheAnswersBeforeIt) {
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE(round);
    EXPECT_EQ(outputsOfWaitsEndingOutOfTurn(/*inStartOrder=*/false, /*answered=*/true),
              (std::vector<std::string>{"first", "second"}));
  }
}

// The oldest running wait's end is awaited until its result is queued, whatever the
// later waits do, also when it came before the wait began; an ended context gives up.
TEST(ResultWaitersTest, TheOldestWaitsEndIsAwaitedUntilItsResultIsQueued) {
  resultWaiters waiters(/*inStartOrder=*/true);
  EXPECT_EQ(waiters.oldestRunning(), std::nullopt);
  base::Signal answer;
  base::Signal never;
  waiters.start([&] {
    answer.Wait();
    return idleWith("first");
  });
  waiters.start([&] {
    never.Wait();
    return idleWith("second");
  });
  const std::optional<std::uint64_t> oldest = waiters.oldestRunning();
  ASSERT_TRUE(oldest);
  auto [ended, cancel] = base::WithCancel(base::Context::Background());
  cancel();
  EXPECT_FALSE(waiters.awaitEnd(*oldest, ended));
  answer.Fire();
  // Only a way out of a hung test: the second wait never ends while it runs.
  auto [wayOut, endWayOut] =
      base::Scoped(base::WithTimeout(base::Context::Background(), std::chrono::seconds(60)));
  EXPECT_TRUE(waiters.awaitEnd(*oldest, wayOut));
  // Its result is queued: the second wait, still running, is the oldest now.
  EXPECT_NE(waiters.oldestRunning(), oldest);
  EXPECT_TRUE(waiters.awaitEnd(*oldest, wayOut));
  auto queued = waiters.results()->TryRecv();
  ASSERT_TRUE(queued && *queued);
  EXPECT_EQ((*queued)->Output, "first");
  never.Fire();
  waiters.close();
}

}  // namespace
}  // namespace nativeagent
