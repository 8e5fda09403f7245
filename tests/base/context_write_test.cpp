/*
 * Tests base::WriteAllWithContext on the non-blocking write end of a pipe. The cases are a full
 * megabyte while a thread reads, a reader that stops and cancels the context, a context already
 * cancelled, and a read end already closed. The optional count argument reports how many bytes
 * actually went out.
 */
#include "base/system/context_write.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "base/processes/signals.h"
#include "base/system/fd.h"
#include "base/system/os_error.h"

namespace {

base::Pipe nonBlockingWriter() {
  base::Pipe pipe = base::MakePipe().value();
  EXPECT_EQ(base::SetNonBlocking(pipe.Write.Get()).message(), "");
  return pipe;
}

// 1 MiB is more than the pipe buffers, so the writer must wait for room again and again. The write
// end is closed before the join because the reader stops only at end of file.
TEST(WriteAllWithContextTest, WaitsForTheReaderToMakeRoom) {
  base::Pipe pipe = nonBlockingWriter();
  std::string bytes(1 << 20, '\0');
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>('a' + i % 26);
  std::string got;
  std::thread reader([&got, fd = pipe.Read.Get()] {
    char buffer[4096];
    for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) > 0;)
      got.append(buffer, static_cast<std::size_t>(n));
  });
  base::Error err = base::WriteAllWithContext(base::Context::Background(), pipe.Write.Get(), bytes);
  pipe.Write.Reset();
  reader.join();
  EXPECT_EQ(err.message(), "");
  EXPECT_EQ(got, bytes);
}

TEST(WriteAllWithContextTest, AReaderThatStopsReadingEndsWithTheContext) {
  base::Pipe pipe = nonBlockingWriter();
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  // The reader takes one byte, so the write has certainly begun, then stops reading
  // and ends the context.
  std::thread reader([fd = pipe.Read.Get(), cancel = cancel] {
    char first = 0;
    EXPECT_EQ(::read(fd, &first, 1), 1);
    cancel();
  });
  std::size_t written = 0;
  base::Error err =
      base::WriteAllWithContext(ctx, pipe.Write.Get(), std::string(1 << 20, 'x'), &written);
  reader.join();
  EXPECT_TRUE(base::Is(err, base::ErrCanceled)) << err.message();
  // The count is what went out: the byte read plus what the pipe still holds.
  ASSERT_EQ(base::SetNonBlocking(pipe.Read.Get()).message(), "");
  // With the read end non-blocking, draining stops at an empty pipe with EAGAIN instead of
  // waiting, since the write end is still open.
  std::size_t held = 0;
  char buffer[4096];
  for (ssize_t n; (n = ::read(pipe.Read.Get(), buffer, sizeof buffer)) > 0;)
    held += static_cast<std::size_t>(n);
  EXPECT_EQ(written, held + 1);
  EXPECT_LT(written, std::size_t{1} << 20);
}

TEST(WriteAllWithContextTest, AnEndedContextWritesNothing) {
  base::Pipe pipe = nonBlockingWriter();
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  cancel();
  // Preset to 1 so the check shows the count was set to 0.
  std::size_t written = 1;
  EXPECT_TRUE(
      base::Is(base::WriteAllWithContext(ctx, pipe.Write.Get(), "x", &written), base::ErrCanceled));
  EXPECT_EQ(written, 0u);
  char byte;
  ASSERT_EQ(base::SetNonBlocking(pipe.Read.Get()).message(), "");
  EXPECT_EQ(::read(pipe.Read.Get(), &byte, 1), -1);
  EXPECT_EQ(errno, EAGAIN);
}

TEST(WriteAllWithContextTest, AGoneReaderIsAFailure) {
  // Without ignoring SIGPIPE, writing to a pipe with no reader would kill the process instead of
  // failing with EPIPE.
  base::IgnoreSIGPIPE();
  base::Pipe pipe = nonBlockingWriter();
  pipe.Read.Reset();
  base::Error err = base::WriteAllWithContext(base::Context::Background(), pipe.Write.Get(), "x");
  EXPECT_TRUE(base::IsErrno(err, EPIPE)) << err.message();
}

}  // namespace
