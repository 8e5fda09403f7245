// The scanner's string passes against the plain reading of the grammar, at every offset: the
// wide steps must find each stop byte where it is, across the boundaries of their blocks.
#include "base/json/scan.h"

#include <optional>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

namespace base::json::internal {
namespace {

// The first byte at or after `pos` that a string's text cannot pass over, byte by byte.
std::size_t firstStop(std::string_view text, std::size_t pos) {
  for (; pos < text.size(); ++pos) {
    auto byte = static_cast<unsigned char>(text[pos]);
    if (byte == '"' || byte == '\\' || byte < 0x20 || byte >= 0x80) return pos;
  }
  return pos;
}

TEST(JsonScanTest, SkipPlainStringBytesStopsAtEachStopByte) {
  constexpr std::size_t kLength = 200;  // Several blocks of every width, and a tail.
  for (char stop : {'"', '\\', '\n', '\x1f', '\x80', '\xff'}) {
    for (std::size_t at = 0; at < kLength; ++at) {
      std::string text(kLength, 'a');
      text[at] = stop;
      text.back() = ' ';  // The last byte is never the only stop.
      for (std::size_t start : {std::size_t{0}, std::size_t{1}, at / 2, at, at + 1}) {
        if (start > text.size()) continue;
        SCOPED_TRACE("stop " + std::to_string(static_cast<unsigned char>(stop)) + " at " +
                     std::to_string(at) + " from " + std::to_string(start));
        EXPECT_EQ(SkipPlainStringBytes(text, start), firstStop(text, start));
      }
    }
  }
  EXPECT_EQ(SkipPlainStringBytes(std::string(1000, ' '), 3), 1000u);
  EXPECT_EQ(SkipPlainStringBytes("", 0), 0u);
}

TEST(JsonScanTest, StringEndsAtItsFirstQuoteAfterAnEvenRunOfBackslashes) {
  struct Case {
    const char* name;
    std::string text;
    std::optional<std::size_t> end;  // One past the closing quote.
  };
  const std::string plain(100, 'p');
  const Case cases[] = {
      {"Empty", R"("")", 2},
      {"Plain", "\"" + plain + "\"" + plain, plain.size() + 2},
      {"EscapedQuote", R"("a\"b"x)", 6},
      {"EscapedBackslashThenQuote", R"("a\\"b")", 5},
      {"ThreeBackslashes", R"("\\\"" )", 6},
      {"FourBackslashes", R"("\\\\" )", 6},
      {"OnlyBackslashesBeforeTheQuote", "\"" + std::string(64, '\\') + "\"", 66},
      {"EscapedQuoteAfterLongText", "\"" + plain + "\\\"" + plain + "\"", 2 * plain.size() + 4},
      {"ControlAndHighBytesPassed", "\"a\nb\x80\xff\"", 7},
      {"Open", "\"" + plain, std::nullopt},
      {"OpenAfterAnEscapedQuote", R"("abc\")", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<ValueExtent> extent = ScanValue(c.text, 0);
    ASSERT_EQ(extent.has_value(), c.end.has_value());
    if (extent) EXPECT_EQ(extent->end, *c.end);
    // Inside a container, a quote within a string closes nothing.
    std::optional<ValueExtent> inList =
        ScanValue("[" + c.text.substr(0, c.end.value_or(0)) + "]", 0);
    if (c.end) {
      ASSERT_TRUE(inList);
      EXPECT_EQ(inList->end, *c.end + 2);
    }
  }
}

}  // namespace
}  // namespace base::json::internal
