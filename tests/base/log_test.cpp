/*
 * Checks the logging functions through LogCapture and through a pipe-backed FdLogSink. Logf lines
 * start with a 19-character local time stamp and a space, then the formatted message. LogPlain
 * writes the message with no stamp, and each line ends in exactly one line feed. Concurrent
 * writers must never interleave within a line.
 */
#include "base/system/log.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <ctime>
#include <map>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/log_capture.h"

namespace {

using testsupport::LogCapture;

// "YYYY/MM/DD HH:MM:SS": digits everywhere but the separators' places.
bool isStamp(std::string_view text) {
  // A '0' in the shape stands for any digit; every other character must match exactly.
  constexpr std::string_view kShape = "0000/00/00 00:00:00";
  if (text.size() != kShape.size()) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    bool digit = text[i] >= '0' && text[i] <= '9';
    if (kShape[i] == '0' ? !digit : text[i] != kShape[i]) return false;
  }
  return true;
}

std::string localStamp(std::time_t at) {
  std::tm local{};
  localtime_r(&at, &local);
  char text[32];
  std::size_t length = std::strftime(text, sizeof text, "%Y/%m/%d %H:%M:%S", &local);
  return std::string(text, length);
}

TEST(LogTest, LogfPrefixesTheLocalTime) {
  LogCapture log;
  std::time_t before = std::time(nullptr);
  base::Logf("quorbel-worker: claim %s: %d tries", "7f3c", 3);
  std::time_t after = std::time(nullptr);
  auto lines = log.Lines();
  ASSERT_EQ(lines.size(), 1u);
  constexpr std::size_t kStampSize = 19;
  std::string stamp = lines[0].substr(0, kStampSize);
  EXPECT_TRUE(isStamp(stamp)) << lines[0];
  EXPECT_EQ(lines[0].substr(kStampSize), " quorbel-worker: claim 7f3c: 3 tries\n");
  // The call may cross a second boundary, so the stamp may match the time taken either just before
  // or just after it.
  EXPECT_TRUE(stamp == localStamp(before) || stamp == localStamp(after)) << stamp;
}

TEST(LogTest, LinesEndWithOneLineFeed) {
  struct Case {
    const char* name;
    const char* message;
    const char* argument;  // nullptr: the message alone.
    const char* want;
  };
  const Case cases[] = {
      {"Added", "quorbel-worker: x", nullptr, "quorbel-worker: x\n"},
      {"KeptWhenPresent", "quorbel-worker: x\n", nullptr, "quorbel-worker: x\n"},
      {"EmptyMessage", "", nullptr, "\n"},
      {"PercentAsText", "%s", "100%", "100%\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture log;
    if (c.argument != nullptr)
      base::LogPlain(c.message, c.argument);
    else
      base::LogPlain(c.message);
    auto lines = log.Lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0], c.want);
  }
}

TEST(LogTest, FdSinkWritesWholeLinesUnderConcurrentWriters) {
  int fds[2];
  ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
  base::SetLogSinkForTest(base::FdLogSink(fds[1]));
  constexpr int kWriters = 8, kLinesEach = 200;
  const std::string filler(300, 'x');
  std::string output;
  // The reader drains the pipe while the writers run. Eight writers of 200 lines, each over 300
  // bytes, produce about half a megabyte, and a pipe nobody reads could block them.
  std::thread reader([&] {
    char buffer[65536];
    ssize_t got;
    while ((got = read(fds[0], buffer, sizeof buffer)) > 0)
      output.append(buffer, static_cast<std::size_t>(got));
  });
  std::vector<std::thread> writers;
  for (int w = 0; w < kWriters; ++w) {
    writers.emplace_back([&, w] {
      for (int i = 0; i < kLinesEach; ++i)
        base::Logf("quorbel-worker: writer %d line %d %s", w, i, filler);
    });
  }
  for (auto& writer : writers) writer.join();
  // The sink is reset before the write end is closed, so no later log line targets a closed
  // descriptor. Closing the write end then makes read return 0, which ends the reader.
  base::SetLogSinkForTest(nullptr);
  close(fds[1]);
  reader.join();
  close(fds[0]);
  std::map<int, int> nextLine;
  std::size_t start = 0, count = 0;
  while (start < output.size()) {
    std::size_t end = output.find('\n', start);
    ASSERT_NE(end, std::string::npos);
    std::string line = output.substr(start, end - start);
    ASSERT_TRUE(isStamp(line.substr(0, 19))) << line;
    int writer = -1, index = -1, fillerStart = 0;
    // %n stores the offset where the filler begins and is not counted as a conversion, so a whole
    // line yields exactly 2.
    ASSERT_EQ(std::sscanf(line.c_str() + 19, " quorbel-worker: writer %d line %d %n", &writer,
                          &index, &fillerStart),
              2)
        << line;
    EXPECT_EQ(line.substr(19 + static_cast<std::size_t>(fillerStart)), filler) << line;
    // Missing entries in nextLine start at 0, so each writer's indices must arrive as 0, 1, 2 and
    // so on.
    EXPECT_EQ(index, nextLine[writer]++) << "each writer's lines arrive in order";
    start = end + 1;
    ++count;
  }
  // Any split, merged or lost line would change this count from 8 × 200 = 1600.
  EXPECT_EQ(count, static_cast<std::size_t>(kWriters * kLinesEach));
}

}  // namespace
