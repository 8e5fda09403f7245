// Line framing over inputs that hand out their bytes in awkward pieces.
#include "mcpserve/protocol/frame_reader.h"

#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

// Whether the input is quiet whenever the reader waits for it: a client that sends frames
// one after another, or one that pauses between them.
enum class Quiet { Never, Always };

// Hands out `text` at most `piece` bytes per read, then end of input.
class PieceInput final : public mcpserve::Input {
 public:
  PieceInput(std::string text, std::size_t piece, Quiet quiet = Quiet::Never)
      : text_(std::move(text)), piece_(piece), quiet_(quiet) {}
  base::Result<std::size_t> Read(char* buffer, std::size_t size) override {
    std::size_t n = std::min({size, piece_, text_.size() - offset_});
    text_.copy(buffer, n, offset_);
    offset_ += n;
    return n;
  }
  bool WaitReadable(std::chrono::milliseconds) override { return quiet_ == Quiet::Never; }

 private:
  std::string text_;
  std::size_t piece_;
  Quiet quiet_;
  std::size_t offset_ = 0;
};

// Each frame as read: the line, "<too large>", or "<end>".
std::vector<std::string> frames(const std::string& text, std::size_t piece, std::int64_t limit,
                                Quiet quiet = Quiet::Never) {
  PieceInput input(text, piece, quiet);
  mcpserve::FrameReader reader(input, limit);
  std::vector<std::string> out;
  for (int i = 0; i < 100; ++i) {
    auto frame = reader.Next();
    if (!frame) {
      EXPECT_TRUE(base::Is(frame.error(), mcpserve::errFrameTooLarge));
      out.push_back("<too large>");
      continue;
    }
    if (!*frame) break;
    out.emplace_back(**frame);
  }
  out.push_back("<end>");
  return out;
}

TEST(FrameReaderTest, Table) {
  using V = std::vector<std::string>;
  struct Case {
    const char* name;
    std::string text;
    std::int64_t limit;
    V want;
  } cases[] = {
      {"Lines", "a\nbb\n", 10, V{"a", "bb", "<end>"}},
      {"LastLineWithoutFeed", "a\nbb", 10, V{"a", "bb", "<end>"}},
      {"CarriageReturnStays", "a\r\n", 10, V{"a\r", "<end>"}},
      {"EmptyLinesAreFrames", "\n\nx\n", 10, V{"", "", "x", "<end>"}},
      {"ExactlyTheLimit", "abcd\nx\n", 5, V{"abcd", "x", "<end>"}},
      {"OneOverTheLimit", "abcde\nx\n", 5, V{"<too large>", "x", "<end>"}},
      {"LastLineAtTheLimit", "abcde", 5, V{"abcde", "<end>"}},
      {"LastLineOverTheLimit", "abcdef", 5, V{"<too large>", "<end>"}},
      {"LongLineAcrossBuffers", std::string(100000, 'q') + "\nok\n", 50000,
       V{"<too large>", "ok", "<end>"}},
      {"Empty", "", 5, V{"<end>"}},
  };
  for (const Case& c : cases) {
    for (std::size_t piece : {std::size_t{1}, std::size_t{3}, std::size_t{1} << 20}) {
      SCOPED_TRACE(std::string(c.name) + " piece " + std::to_string(piece));
      EXPECT_EQ(frames(c.text, piece, c.limit), c.want);
    }
  }
}

// The buffer is kept and reused, or given back and grown again: lines longer than it was,
// and shorter ones after them, each come out whole with nothing of another line in them,
// however the input is cut and whether or not it pauses between lines.
TEST(FrameReaderTest, ReusedBufferKeepsEachLineApart) {
  std::string text;
  std::vector<std::string> want;
  for (std::size_t length : {70000, 3, 0, 40000, 140000, 1, 32767, 32768, 32769}) {
    want.push_back(std::string(length, static_cast<char>('a' + want.size())));
    text += want.back() + "\n";
  }
  want.push_back(std::string(90000, 'z'));
  text += want.back();
  want.push_back("<end>");
  for (Quiet quiet : {Quiet::Never, Quiet::Always}) {
    for (std::size_t piece :
         {std::size_t{7}, std::size_t{4096}, std::size_t{65536}, std::size_t{1} << 20}) {
      SCOPED_TRACE("piece " + std::to_string(piece) +
                   (quiet == Quiet::Always ? ", quiet between lines" : ""));
      EXPECT_EQ(frames(text, piece, 140001, quiet), want);
    }
  }
}

// What a large frame grew is kept while frames keep coming, and given back once the input
// is quiet with nothing left to hand out; a frame over the limit grows it no further.
TEST(FrameReaderTest, GrownBufferGoesBackWhenTheInputIsQuiet) {
  constexpr std::size_t kFirstBytes = 32768;
  const std::string large(300000, 'l');
  const std::string text = large + "\nsmall\n" + large + "\n" + std::string(600000, 'o') + "\n";
  for (Quiet quiet : {Quiet::Never, Quiet::Always}) {
    SCOPED_TRACE(quiet == Quiet::Always ? "quiet between lines" : "busy");
    PieceInput input(text, 65536, quiet);
    mcpserve::FrameReader reader(input, 400000);
    auto frame = reader.Next();
    ASSERT_TRUE(frame && *frame);
    EXPECT_EQ(**frame, large);
    const std::size_t grown = reader.BufferBytes();
    EXPECT_GT(grown, large.size());
    frame = reader.Next();
    ASSERT_TRUE(frame && *frame);
    EXPECT_EQ(**frame, "small");
    reader.GiveBackBuffer();
    EXPECT_EQ(reader.BufferBytes(), grown) << "bytes left to hand out keep the buffer";
    frame = reader.Next();
    ASSERT_TRUE(frame && *frame);
    EXPECT_EQ(**frame, large);
    EXPECT_EQ(reader.BufferBytes(), grown);
    frame = reader.Next();
    ASSERT_FALSE(frame);
    EXPECT_TRUE(base::Is(frame.error(), mcpserve::errFrameTooLarge));
    EXPECT_LE(reader.BufferBytes(), 400000 + 1 + kFirstBytes);
    frame = reader.Next();
    ASSERT_TRUE(frame);
    EXPECT_FALSE(*frame);
    if (quiet == Quiet::Always)
      EXPECT_EQ(reader.BufferBytes(), kFirstBytes);
    else
      EXPECT_GE(reader.BufferBytes(), grown);
  }
}

// A view handed out stays whole until the next call, whatever is left in the buffer.
TEST(FrameReaderTest, ViewHoldsUntilTheNextCall) {
  PieceInput input("first\nsecond\n", 1 << 20);
  mcpserve::FrameReader reader(input, 100);
  auto first = reader.Next();
  ASSERT_TRUE(first && *first);
  EXPECT_EQ(**first, "first");
  auto second = reader.Next();
  ASSERT_TRUE(second && *second);
  EXPECT_EQ(**second, "second");
}

TEST(FrameReaderTest, LongAcceptedLineSpansManyReads) {
  std::string line(3 * 32768 + 17, 'z');
  EXPECT_EQ(frames(line + "\n", 1 << 20, 1 << 20), (std::vector<std::string>{line, "<end>"}));
}

// A buffer given back at the caller's word, with nothing left to hand out, grows again in
// one step to what the longest line so far needs.
TEST(FrameReaderTest, BufferGivenBackGrowsAgainInOneStep) {
  constexpr std::size_t kFirstBytes = 32768;
  const std::string large(300000, 'l');
  // One byte a read: each line is handed out with nothing read after it.
  PieceInput input(large + "\n" + large + "\nsmall\n", 1);
  mcpserve::FrameReader reader(input, 400000);
  auto frame = reader.Next();
  ASSERT_TRUE(frame && *frame);
  EXPECT_EQ(**frame, large);
  reader.GiveBackBuffer();
  EXPECT_EQ(reader.BufferBytes(), kFirstBytes);
  frame = reader.Next();
  ASSERT_TRUE(frame && *frame);
  EXPECT_EQ(**frame, large);
  EXPECT_EQ(reader.BufferBytes(), large.size() + 1 + kFirstBytes);
  frame = reader.Next();
  ASSERT_TRUE(frame && *frame);
  EXPECT_EQ(**frame, "small");
}

}  // namespace
