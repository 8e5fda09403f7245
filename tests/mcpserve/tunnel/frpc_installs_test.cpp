// Calls that need the frp client at the same time: one install runs, the others wait for
// it and take its outcome, unless it ended only because its own call did.
#include "mcpserve/tunnel/frpc_installs.h"

#include <atomic>
#include <future>
#include <string>

#include <gtest/gtest.h>

#include "base/concurrency/signal.h"

namespace {

class FRPCInstallsTest : public testing::Test {
 protected:
  // An install that reports its start, then blocks until released and gives `outcome`.
  mcpserve::FRPCInstalls::Install blockingInstall(base::Result<std::string> outcome) {
    return [this, outcome](const base::Context& ctx) -> base::Result<std::string> {
      ++installCount_;
      started_.Fire();
      release_.Wait();
      if (base::Error err = ctx.Err()) return base::Fail(err);
      return outcome;
    };
  }
  mcpserve::FRPCInstalls::Install countingInstall(std::string path) {
    return [this, path](const base::Context&) -> base::Result<std::string> {
      ++installCount_;
      return path;
    };
  }
  // Starts the first call on its own thread and returns once its install runs.
  std::future<base::Result<std::string>> startFirst(const base::Context& ctx,
                                                    base::Result<std::string> outcome) {
    auto first = std::async(std::launch::async, [this, ctx, install = blockingInstall(outcome)] {
      return installs_.Ensure(ctx, install);
    });
    started_.Wait();
    return first;
  }
  // Starts a second call on its own thread and returns once it waits for the first.
  std::future<base::Result<std::string>> startWaiting(const base::Context& ctx) {
    auto second = std::async(std::launch::async, [this, ctx] {
      return installs_.Ensure(ctx, countingInstall("/second"));
    });
    waiting_.Wait();
    return second;
  }

  std::atomic<int> installCount_{0};
  base::Signal started_;
  base::Signal release_;
  base::Signal waiting_;
  mcpserve::FRPCInstalls installs_{[this] { waiting_.Fire(); }};
};

TEST_F(FRPCInstallsTest, ACallArrivingDuringAnInstallTakesItsOutcome) {
  auto first = startFirst(base::Context::Background(), std::string("/cache/frpc"));
  auto second = startWaiting(base::Context::Background());
  release_.Fire();
  ASSERT_EQ(*first.get(), "/cache/frpc");
  auto shared = second.get();
  ASSERT_TRUE(shared) << shared.error().message();
  EXPECT_EQ(*shared, "/cache/frpc");
  EXPECT_EQ(installCount_, 1) << "one install for both calls";

  auto later = installs_.Ensure(base::Context::Background(), countingInstall("/later"));
  EXPECT_EQ(*later, "/later") << "a call after the install's end makes sure again";
  EXPECT_EQ(installCount_, 2);
}

TEST_F(FRPCInstallsTest, AFailedInstallIsEveryWaitingCallsFailure) {
  auto first = startFirst(base::Context::Background(), base::Fail(base::New("download failed")));
  auto second = startWaiting(base::Context::Background());
  release_.Fire();
  EXPECT_EQ(first.get().error().message(), "download failed");
  EXPECT_EQ(second.get().error().message(), "download failed");
  EXPECT_EQ(installCount_, 1);
}

TEST_F(FRPCInstallsTest, AnInstallEndedByItsOwnCallLeavesTheWaitingCallToInstall) {
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  auto first = startFirst(ctx, std::string("/cache/frpc"));
  auto second = startWaiting(base::Context::Background());
  cancel();
  release_.Fire();
  EXPECT_EQ(first.get().error().message(), "context canceled");
  auto own = second.get();
  ASSERT_TRUE(own) << own.error().message();
  EXPECT_EQ(*own, "/second");
  EXPECT_EQ(installCount_, 2);
}

TEST_F(FRPCInstallsTest, AWaitingCallEndsWithItsContext) {
  auto first = startFirst(base::Context::Background(), std::string("/cache/frpc"));
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  auto second = startWaiting(ctx);
  cancel();
  EXPECT_EQ(second.get().error().message(), "context canceled");
  release_.Fire();
  EXPECT_EQ(*first.get(), "/cache/frpc");
  EXPECT_EQ(installCount_, 1);
}

}  // namespace
