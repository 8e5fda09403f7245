/*
 * Checks base::Base64Encode and base::Base64Decode on a table of byte strings and their expected
 * text for all four Base64Variant values. Each expected text must also decode back to its bytes. A
 * second table lists texts the decoder must refuse, all with one message, and a last test
 * round-trips a long input through every variant.
 */
#include "base/text/base64.h"

#include <gtest/gtest.h>

namespace {

using base::Base64Variant;
using namespace std::string_literals;

struct EncodeCase {
  const char* name;
  std::string bytes;
  Base64Variant variant;
  const char* want;
};

// A padded output always has a length that is a multiple of four: one leftover byte gives two
// characters and "==", two give three characters and "=", and the raw variants drop the "=". The
// bytes 0xfb 0xff 0xbf split into the 6-bit groups 62, 63, 62, 63, the two positions where the
// standard and URL alphabets differ.
const EncodeCase kEncodeCases[] = {
    {"EmptyStandard", "", Base64Variant::Standard, ""},
    {"OnePadded", "f", Base64Variant::Standard, "Zg=="},
    {"TwoPadded", "fo", Base64Variant::Standard, "Zm8="},
    {"ThreeNoPadding", "foo", Base64Variant::Standard, "Zm9v"},
    {"RawStandardDropsPadding", "fo", Base64Variant::RawStandard, "Zm8"},
    {"StandardAlphabet", "\xfb\xff\xbf"s, Base64Variant::Standard, "+/+/"},
    {"URLAlphabet", "\xfb\xff\xbf"s, Base64Variant::URL, "-_-_"},
    {"URLPadded", "\xfb\xff"s, Base64Variant::URL, "-_8="},
    {"RawURLUnpadded", "\xfb\xff"s, Base64Variant::RawURL, "-_8"},
    {"ZeroBytes", "\0\0\0\0"s, Base64Variant::RawURL, "AAAAAA"},
    {"Cursor", "{\"after_seq\":7}", Base64Variant::RawURL, "eyJhZnRlcl9zZXEiOjd9"},
};

class Base64EncodeTest : public testing::TestWithParam<EncodeCase> {};

// Checking the decode as well means each row pins down both directions.
TEST_P(Base64EncodeTest, EncodesAndDecodesBack) {
  const EncodeCase& c = GetParam();
  EXPECT_EQ(base::Base64Encode(c.bytes, c.variant), c.want);
  auto decoded = base::Base64Decode(c.want, c.variant);
  ASSERT_TRUE(decoded) << decoded.error().message();
  EXPECT_EQ(*decoded, c.bytes);
}

INSTANTIATE_TEST_SUITE_P(Table, Base64EncodeTest, testing::ValuesIn(kEncodeCases),
                         [](const auto& row) { return std::string(row.param.name); });

struct Base64RefusalCase {
  const char* name;
  std::string text;
  Base64Variant variant;
};

// Each row breaks one rule for its variant. "Z" holds only 6 bits, less than a byte. In "Zh" the 4
// bits left over after the single byte are not zero.
const Base64RefusalCase kBase64RefusalCases[] = {
    {"MissingPadding", "Zm8", Base64Variant::Standard},
    {"PaddingInRaw", "Zm8=", Base64Variant::RawStandard},
    {"URLCharactersInStandard", "-_-_", Base64Variant::Standard},
    {"StandardCharactersInURL", "+/+/", Base64Variant::RawURL},
    {"ImpossibleLength", "Z", Base64Variant::RawURL},
    {"TooMuchPadding", "Zg===", Base64Variant::Standard},
    {"LineBreak", "Zm9v\nZm9v", Base64Variant::Standard},
    {"Blank", "Zm9v ", Base64Variant::Standard},
    {"ZeroByte", "Zm9v\0"s, Base64Variant::Standard},
    {"TextAfterPadding", "Zg==Zg==", Base64Variant::Standard},
    {"NonZeroUnusedBits", "Zh", Base64Variant::RawURL},
    {"NonBase64", "not base64!", Base64Variant::RawURL},
};

class Base64RefusalTest : public testing::TestWithParam<Base64RefusalCase> {};

TEST_P(Base64RefusalTest, Refuses) {
  const Base64RefusalCase& c = GetParam();
  auto decoded = base::Base64Decode(c.text, c.variant);
  ASSERT_FALSE(decoded) << *decoded;
  EXPECT_EQ(decoded.error().message(), "illegal base64 data");
}

INSTANTIATE_TEST_SUITE_P(Table, Base64RefusalTest, testing::ValuesIn(kBase64RefusalCases),
                         [](const auto& row) { return std::string(row.param.name); });

TEST(Base64Test, LongInputRoundTrips) {
  std::string bytes;
  // i * 7 taken as a char reaches all 256 byte values, since 7 shares no factor with 256. 70000 =
  // 3 × 23333 + 1 leaves one byte over, so the padded variants end in "==".
  for (int i = 0; i < 70000; ++i) bytes += static_cast<char>(i * 7);
  for (Base64Variant variant : {Base64Variant::Standard, Base64Variant::RawStandard,
                                Base64Variant::URL, Base64Variant::RawURL}) {
    auto decoded = base::Base64Decode(base::Base64Encode(bytes, variant), variant);
    ASSERT_TRUE(decoded) << decoded.error().message();
    EXPECT_EQ(*decoded, bytes);
  }
}

}  // namespace
