// Cutting chunks of output into lines, and the bounded tail of a stream.
#include "velmorrow/internal/lines/line_buffer.h"

#include <gtest/gtest.h>

#include "velmorrow/internal/lines/tail.h"

namespace velmorrow::internal::lines {
namespace {

// Next returns only text that a newline has ended, without the newline. "one\ntw" yields "one",
// then nullopt while "tw" waits; the next chunk's "o\n" completes it as "two".
TEST(LineBufferTest, SplitsChunksIntoLines) {
  LineBuffer lines;
  lines.Append("one\ntw");
  EXPECT_EQ(lines.Next(), "one");
  EXPECT_EQ(lines.Next(), std::nullopt);
  lines.Append("o\n\nthree");
  EXPECT_EQ(lines.Next(), "two");
  // Two newlines in a row give an empty string, which differs from nullopt meaning no complete
  // line yet.
  EXPECT_EQ(lines.Next(), "");
  EXPECT_EQ(lines.Next(), std::nullopt);
  EXPECT_EQ(lines.Remainder(), "three");
  // Unread counts the bytes of the unfinished line: "three" is 5.
  EXPECT_EQ(lines.Unread(), 5u);
  lines.Discard();
  EXPECT_EQ(lines.Unread(), 0u);
}

TEST(LineBufferTest, ALineOverManyChunksArrivesWhole) {
  LineBuffer lines;
  lines.Append("first\nlo");
  EXPECT_EQ(lines.Next(), "first");
  EXPECT_EQ(lines.Next(), std::nullopt);
  for (const char* chunk : {"n", "", "g l", "i"}) {
    lines.Append(chunk);
    EXPECT_EQ(lines.Next(), std::nullopt);
  }
  // "lo" + "n" + "" + "g l" + "i" is "long li", 7 bytes. The empty chunk adds nothing.
  EXPECT_EQ(lines.Unread(), 7u);
  EXPECT_EQ(lines.Remainder(), "long li");
  lines.Append("ne\nnext\nla");
  EXPECT_EQ(lines.Next(), "long line");
  EXPECT_EQ(lines.Next(), "next");
  EXPECT_EQ(lines.Next(), std::nullopt);
  lines.Append("st");
  lines.Append("\n");  // Appended before the previous chunk was searched.
  EXPECT_EQ(lines.Next(), "last");
  EXPECT_EQ(lines.Unread(), 0u);
  EXPECT_EQ(lines.Remainder(), "");
}

TEST(LineBufferTest, ALossDropsTheLineItTore) {
  LineBuffer lines;
  lines.Append("whole\nto");
  EXPECT_EQ(lines.Next(), "whole");
  // Lose drops the torn partial "to". Until the next newline, every appended byte is thrown away
  // (Unread stays 0). The text before that newline is never returned, so "next" is the first line
  // after the loss.
  lines.Lose();
  EXPECT_EQ(lines.Unread(), 0u);
  for (const char* chunk : {"rn a", "nd still torn"}) {
    lines.Append(chunk);
    EXPECT_EQ(lines.Next(), std::nullopt);
    EXPECT_EQ(lines.Unread(), 0u);
  }
  lines.Append(" to here\nnext\nla");
  EXPECT_EQ(lines.Next(), "next");
  EXPECT_EQ(lines.Next(), std::nullopt);
  lines.Append("st\n");
  EXPECT_EQ(lines.Next(), "last");
}

struct TailCase {
  const char* name;
  const char* before;
  const char* data;
  const char* want;
};

TEST(AppendTailTest, KeepsTheLastBytes) {
  const TailCase cases[] = {
      {"RoomLeft", "ab", "c", "abc"},
      {"OldBytesGo", "abc", "de", "bcde"},
      {"LongChunkAlone", "ab", "123456", "3456"},
  };
  for (const TailCase& c : cases) {
    SCOPED_TRACE(c.name);
    std::string tail = c.before;
    // At most 4 bytes are kept, the last ones of before plus data. "abc" + "de" is "abcde", so
    // "bcde" remains. A 6-byte chunk alone leaves only its own last 4.
    AppendTail(tail, c.data, 4);
    EXPECT_EQ(tail, c.want);
  }
}

}  // namespace
}  // namespace velmorrow::internal::lines
