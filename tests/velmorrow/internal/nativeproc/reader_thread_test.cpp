// The reader thread's owner: joins that wait for the loop, and abandoning a loop
// that waits for output.
#include "velmorrow/internal/nativeproc/reader_thread.h"

#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "base/concurrency/chan.h"
#include "base/concurrency/signal.h"

namespace velmorrow::internal::nativeproc {
namespace {

TEST(ReaderThreadTest, JoinWithoutAStartReturnsAtOnce) {
  ReaderThread reader;
  reader.Join();
  reader.Join();
}

TEST(ReaderThreadTest, EveryJoinerWaitsForTheLoopToReturn) {
  ReaderThread reader;
  base::Signal release;
  std::atomic<bool> returned{false};
  reader.Start([&] {
    release.Wait();
    returned = true;
  });
  auto join = [&] {
    reader.Join();
    EXPECT_TRUE(returned.load());
  };
  std::thread first(join);
  std::thread second(join);
  release.Fire();
  first.join();
  second.join();
  reader.Join();  // Joined already: returns at once.
}

TEST(ReaderThreadTest, AbandonEndsAWaitForOutputThatNeverComes) {
  ReaderThread reader;
  auto output = base::MakeChan<int>(1);
  base::Error received;
  reader.Start([&] {
    base::Result<std::optional<int>> next = output->Recv(reader.Abandoned());
    received = next ? nullptr : next.error();
  });
  reader.Abandon();
  reader.Join();
  EXPECT_EQ(received.message(), "context canceled");
}

}  // namespace
}  // namespace velmorrow::internal::nativeproc
