/*
 * Tests that HexEncode writes lower-case pairs and that HexDecode accepts either case,
 * round-tripping bytes that include zero and high values. It also checks the exact error text
 * HexDecode gives for bad input.
 */
#include "base/text/hex.h"

#include <gtest/gtest.h>

namespace {

using namespace std::string_literals;

TEST(HexTest, EncodesLowerCaseAndDecodesEitherCase) {
  // The s suffix keeps the leading zero byte in the string.
  std::string bytes = "\x00\x01\x7f\x80\xab\xff"s;
  EXPECT_EQ(base::HexEncode(bytes), "00017f80abff");
  EXPECT_EQ(base::HexEncode(""), "");
  auto decoded = base::HexDecode("00017F80abFF");
  ASSERT_TRUE(decoded) << decoded.error().message();
  EXPECT_EQ(*decoded, bytes);
  EXPECT_EQ(base::HexDecode("").value(), "");
}

TEST(HexTest, RefusesBadTextWithGoMessages) {
  struct {
    const char* name;
    std::string text;
    const char* want;
  } cases[] = {
      {"OddLength", "abc", "encoding/hex: odd length hex string"},
      {"BadLetter", "zz", "encoding/hex: invalid byte: U+007A 'z'"},
      {"BadSecondOfPair", "0g", "encoding/hex: invalid byte: U+0067 'g'"},
      {"BadLastOfOddBeforeLength", "00g", "encoding/hex: invalid byte: U+0067 'g'"},
      {"Blank", "0 ", "encoding/hex: invalid byte: U+0020 ' '"},
      {"ControlByteWithoutCharacter", "\n0", "encoding/hex: invalid byte: U+000A"},
      {"HighByteAsLatin1", "\xe9"s + "0", "encoding/hex: invalid byte: U+00E9 '\u00e9'"},
  };
  // "00g" shows an invalid character is reported before odd length. A control byte is named
  // without a quoted character, and a high byte is reported as the code point equal to its value.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto decoded = base::HexDecode(c.text);
    ASSERT_FALSE(decoded);
    EXPECT_EQ(decoded.error().message(), c.want);
  }
}

}  // namespace
