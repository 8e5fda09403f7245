/*
 * Tests process signal handling. IgnoreSIGPIPE can be called repeatedly and makes writes to a
 * closed pipe fail with EPIPE. NotifyContext installs handlers for SIGINT and SIGTERM that cancel
 * a child context, with a cause naming the first signal received. Only one installation may exist
 * at a time. Release cancels the context and restores the earlier dispositions, and ending the
 * parent context also ends the child.
 */
#include "base/processes/signals.h"

#include <unistd.h>

#include <cerrno>
#include <chrono>

#include <gtest/gtest.h>

namespace {

using namespace std::chrono_literals;

// Passing a null new action only reads the current disposition and leaves it unchanged.
sighandler_t currentHandler(int sig) {
  struct sigaction current = {};
  ::sigaction(sig, nullptr, &current);
  return current.sa_handler;
}

TEST(IgnoreSIGPIPETest, WriteToAClosedPipeFailsInsteadOfKilling) {
  base::IgnoreSIGPIPE();
  // The second call must change nothing.
  base::IgnoreSIGPIPE();
  base::Pipe pipe = base::MakePipe().value();
  pipe.Read.Reset();
  // With the read end closed and SIGPIPE ignored, write returns -1 instead of the process being
  // killed.
  EXPECT_EQ(::write(pipe.Write.Get(), "x", 1), -1);
  EXPECT_EQ(errno, EPIPE);
  EXPECT_EQ(currentHandler(SIGPIPE), SIG_IGN);
}

class NotifyContextTest : public testing::TestWithParam<int> {};

TEST_P(NotifyContextTest, FirstSignalCancelsAndReleaseRestores) {
  const int sig = GetParam();
  // Each case needs the default disposition at the start, which Release restored at the end of the
  // previous case.
  ASSERT_EQ(currentHandler(sig), SIG_DFL);
  auto notify = base::NotifyContext::Install(base::Context::Background());
  ASSERT_TRUE(notify) << notify.error().message();
  const base::Context ctx = (*notify)->Ctx();
  EXPECT_FALSE(ctx.Done().Fired());
  // kill targets the whole process, so any thread may take the signal; hence the wait with a long
  // deadline.
  ASSERT_EQ(::kill(::getpid(), sig), 0);
  ASSERT_TRUE(ctx.Done().WaitUntil(std::chrono::steady_clock::now() + 30s));
  EXPECT_EQ(ctx.Err(), base::ErrCanceled);
  // sigabbrev_np gives the name without its prefix, for example "INT" for SIGINT, so the cause
  // reads "received SIGINT".
  EXPECT_EQ(ctx.Cause().message(), std::string("received SIG") + sigabbrev_np(sig));
  EXPECT_EQ((*notify)->Received(), sig);
  // Later signals are absorbed while installed. raise() delivers before it returns,
  // so none is still pending once the default action is back.
  ASSERT_EQ(::raise(sig), 0);
  (*notify)->Release();
  // Received still reports the first signal after Release.
  EXPECT_EQ((*notify)->Received(), sig);
  EXPECT_EQ(currentHandler(sig), SIG_DFL);
}

INSTANTIATE_TEST_SUITE_P(Signals, NotifyContextTest, testing::Values(SIGINT, SIGTERM),
                         [](const auto& row) { return std::string(sigabbrev_np(row.param)); });

TEST(NotifyContextLifetimeTest, OneInstallationAtATime) {
  auto first = base::NotifyContext::Install(base::Context::Background());
  ASSERT_TRUE(first);
  auto second = base::NotifyContext::Install(base::Context::Background());
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error(), base::ErrSignalsInstalled);
  // first holds a pointer; resetting that pointer destroys the installation and frees the single
  // slot for third.
  first->reset();
  auto third = base::NotifyContext::Install(base::Context::Background());
  EXPECT_TRUE(third);
}

TEST(NotifyContextLifetimeTest, ReleaseCancelsWithoutASignal) {
  auto notify = base::NotifyContext::Install(base::Context::Background());
  ASSERT_TRUE(notify);
  base::Context ctx = (*notify)->Ctx();
  (*notify)->Release();
  (*notify)->Release();
  // Both Release calls have run by now; the second must have no effect, and the context is
  // canceled without any signal.
  EXPECT_EQ(ctx.Err(), base::ErrCanceled);
  // Zero means that no signal was received.
  EXPECT_EQ((*notify)->Received(), 0);
}

TEST(NotifyContextLifetimeTest, ParentEndEndsTheContext) {
  auto [parent, cancel] = base::WithCancel(base::Context::Background());
  auto notify = base::NotifyContext::Install(parent);
  ASSERT_TRUE(notify);
  cancel();
  EXPECT_TRUE((*notify)->Ctx().Done().Fired());
}

TEST(NotifyContextLifetimeTest, RestoresACustomDisposition) {
  struct sigaction ignore = {}, previous = {};
  ignore.sa_handler = SIG_IGN;
  ASSERT_EQ(::sigaction(SIGINT, &ignore, &previous), 0);
  {
    auto notify = base::NotifyContext::Install(base::Context::Background());
    ASSERT_TRUE(notify);
    // While installed, its own handler replaces SIG_IGN.
    EXPECT_NE(currentHandler(SIGINT), SIG_IGN);
  }
  // Destruction restores the disposition that was in place at install, not the default one.
  EXPECT_EQ(currentHandler(SIGINT), SIG_IGN);
  ::sigaction(SIGINT, &previous, nullptr);
}

}  // namespace
