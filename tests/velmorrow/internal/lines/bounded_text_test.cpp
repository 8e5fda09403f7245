// The bounded start of a text sent in pieces: where it is cut, and that the cut is
// made once.
#include "velmorrow/internal/lines/bounded_text.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace velmorrow::internal::lines {
namespace {

// Two bytes each.
std::string accents(std::size_t count) {
  std::string text;
  for (std::size_t i = 0; i < count; ++i) text += "\u00e9";
  return text;
}

TEST(BoundedTextTest, KeepsABeginningOfEverythingAppendedUpToTheBound) {
  struct Case {
    const char* name;
    std::vector<std::string> pieces;
    std::string want;
    std::uint64_t wantCut;
  };
  const std::string full(kMaxAnswerBytes, 'r');
  const Case cases[] = {
      {"PiecesWithinTheBoundAreJoinedWhole", {"Hel", "", "lo"}, "Hello", 0},
      {"APieceThatFillsTheBoundIsKeptWhole", {"<", full.substr(1)}, "<" + full.substr(1), 0},
      {"APieceBeyondTheBoundIsCutAtTheBound", {"<", full, "x"}, "<" + full.substr(1), 1 + 1},
      // The bound falls on the second byte of a character: the whole character goes.
      {"TheCutStepsBackToWhereACharacterStarts",
       {"a", accents(kMaxAnswerBytes / 2)},
       "a" + accents(kMaxAnswerBytes / 2 - 1),
       2},
      // The gap the character left would take "x", but the text must stay a beginning.
      {"ALaterShorterPieceDoesNotFillTheGap",
       {"a", accents(kMaxAnswerBytes / 2), "x"},
       "a" + accents(kMaxAnswerBytes / 2 - 1),
       3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    BoundedText text;
    std::size_t kept = 0;
    for (const std::string& piece : c.pieces) kept += text.Append(piece);
    EXPECT_EQ(kept, c.want.size());
    ASSERT_EQ(text.Text().size(), c.want.size());
    EXPECT_TRUE(text.Text() == c.want);
    EXPECT_EQ(text.CutBytes(), c.wantCut);
  }
}

TEST(BoundedTextTest, NothingAfterACutCountedElsewhereIsKept) {
  BoundedText text;
  text.Append("a beginning");
  text.CountCut(7);
  EXPECT_EQ(text.Append("!"), 0u);
  EXPECT_EQ(text.Text(), "a beginning");
  EXPECT_EQ(text.CutBytes(), 8u);
}

TEST(BoundedTextTest, TakingTheTextStartsAgain) {
  BoundedText text;
  text.Append(std::string(kMaxAnswerBytes, 'r'));
  text.Append("cut");
  EXPECT_EQ(text.Take().size(), kMaxAnswerBytes);
  EXPECT_EQ(text.Text(), "");
  EXPECT_EQ(text.CutBytes(), 0u);
  EXPECT_EQ(text.Append("again"), 5u);
  EXPECT_EQ(text.Take(), "again");
}

}  // namespace
}  // namespace velmorrow::internal::lines
