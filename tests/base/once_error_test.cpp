/*
 * Checks OnceError. Do runs its action at most once, callers arriving while it runs wait for it,
 * and every caller, then and later, receives the first run's Error, whether success or failure. A
 * Do given a context may stop waiting when that context ends. A Do called from inside the action
 * returns ErrOnceRecursive instead of waiting on itself.
 */
#include "base/concurrency/once_error.h"

#include <atomic>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/concurrency/signal.h"

namespace {

using namespace std::chrono_literals;

struct OnceCase {
  const char* name;
  bool fail;
};

class OnceErrorTest : public testing::TestWithParam<OnceCase> {};

TEST_P(OnceErrorTest, ConcurrentCallersAllGetTheFirstRunsResult) {
  const base::Error failure = base::New("set up failed");
  base::Error want = GetParam().fail ? failure : nullptr;
  base::OnceError once;
  base::Signal release;
  std::atomic<int> runs = 0;
  auto action = [&]() -> base::Error {
    ++runs;
    release.Wait();  // Holds the run open so that the other callers must wait for it.
    return want;
  };
  constexpr int kCallers = 6;
  std::vector<base::Error> got(kCallers);
  std::vector<std::thread> callers;
  for (int i = 0; i < kCallers; ++i)
    callers.emplace_back([&, i] { got[static_cast<std::size_t>(i)] = once.Do(action); });
  std::this_thread::sleep_for(10ms);
  // The action is held on release, so the run has not finished and Done must still be false.
  EXPECT_FALSE(once.Done());
  release.Fire();
  for (auto& caller : callers) caller.join();
  EXPECT_EQ(runs, 1);
  EXPECT_TRUE(once.Done());
  for (const base::Error& err : got) EXPECT_EQ(err, want);
  // A later action is ignored, and the stored result is returned without running it.
  EXPECT_EQ(once.Do([] { return base::New("never runs"); }), want);
  EXPECT_EQ(runs, 1);
}

const OnceCase kOnceCases[] = {{"Success", false}, {"Failure", true}};
INSTANTIATE_TEST_SUITE_P(Table, OnceErrorTest, testing::ValuesIn(kOnceCases),
                         [](const auto& row) { return std::string(row.param.name); });

TEST(OnceErrorWaitTest, AWaitingCallerGivesUpWithItsContext) {
  base::OnceError once;
  base::Signal started, release;
  std::thread runner([&] {
    EXPECT_FALSE(once.Do([&]() -> base::Error {
      started.Fire();
      release.Wait();
      return nullptr;
    }));
  });
  started.Wait();
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 20ms);
  // The runner still holds the action open, so this caller gives up with the deadline error once
  // its 20ms run out, without running its own action.
  EXPECT_EQ(once.Do(ctx, [] { return base::New("never runs"); }), base::ErrDeadlineExceeded);
  release.Fire();
  runner.join();
  EXPECT_FALSE(once.Do(ctx, [] { return base::New("never runs"); }))
      << "a finished action answers even an ended context";
  cancel();
}

TEST(OnceErrorWaitTest, CallingItselfFailsInsteadOfHanging) {
  base::OnceError once;
  base::Error inner;
  base::Error outer = once.Do([&] {
    // The nested Do on the same OnceError while the outer run is in progress gets
    // ErrOnceRecursive, and the outer run still returns its own null result.
    inner = once.Do([] { return base::Error(); });
    return base::Error();
  });
  EXPECT_EQ(inner, base::ErrOnceRecursive);
  EXPECT_FALSE(outer);
}

}  // namespace
