// Line framing over inputs that hand out their bytes in awkward pieces.
#include "mcpserve/protocol/frame_reader.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

// Hands out `text` at most `piece` bytes per read, then end of input.
class PieceInput final : public mcpserve::Input {
 public:
  PieceInput(std::string text, std::size_t piece) : text_(std::move(text)), piece_(piece) {}
  base::Result<std::size_t> Read(char* buffer, std::size_t size) override {
    std::size_t n = std::min({size, piece_, text_.size() - offset_});
    text_.copy(buffer, n, offset_);
    offset_ += n;
    return n;
  }

 private:
  std::string text_;
  std::size_t piece_;
  std::size_t offset_ = 0;
};

// Each frame as read: the line, "<too large>", or "<end>".
std::vector<std::string> frames(const std::string& text, std::size_t piece, std::int64_t limit) {
  PieceInput input(text, piece);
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

// The buffer is kept and reused: lines longer than it was, and shorter ones after them,
// each come out whole with nothing of another line in them, however the input is cut.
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
  for (std::size_t piece :
       {std::size_t{7}, std::size_t{4096}, std::size_t{65536}, std::size_t{1} << 20}) {
    SCOPED_TRACE("piece " + std::to_string(piece));
    EXPECT_EQ(frames(text, piece, 140001), want);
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

}  // namespace
