/*
 * Tests base::FormatDuration and base::ParseDuration against Go's duration text. One table maps
 * nanosecond counts to their printed form, another maps texts to the counts they parse to, and a
 * third lists texts that must fail with a given message. A round trip then covers several values,
 * both int64 extremes included.
 */
#include "base/text/duration.h"

#include <chrono>
#include <cstdint>
#include <limits>

#include <gtest/gtest.h>

namespace {

using std::chrono::nanoseconds;
// Nanoseconds per unit: a minute is 60 × 10^9 and an hour is 3.6 × 10^12.
constexpr std::int64_t kMicro = 1000;
constexpr std::int64_t kMilli = 1000 * kMicro;
constexpr std::int64_t kSecond = 1000 * kMilli;
constexpr std::int64_t kMinute = 60 * kSecond;
constexpr std::int64_t kHour = 60 * kMinute;

struct FormatCase {
  const char* name;
  std::int64_t nanos;
  const char* want;
};

// Each row is what Go's time.Duration.String prints.
constexpr FormatCase kFormatCases[] = {
    {"Zero", 0, "0s"},
    {"Nanoseconds", 150, "150ns"},
    {"OneNanosecond", 1, "1ns"},
    {"Microseconds", 2 * kMicro, "2\u00B5s"},
    {"FractionalMicroseconds", 1500, "1.5\u00B5s"},
    {"Milliseconds", 150 * kMilli, "150ms"},
    {"FractionalMilliseconds", 1 * kMilli + 1, "1.000001ms"},
    {"OneSecond", kSecond, "1s"},
    {"FractionalSeconds", 1500 * kMilli, "1.5s"},
    {"SecondsWithNanos", kSecond + 1, "1.000000001s"},
    {"WholeMinutesKeepSeconds", 3 * kMinute, "3m0s"},
    {"MinuteAndHalf", 90 * kSecond, "1m30s"},
    {"WholeHourKeepsMinutesAndSeconds", kHour, "1h0m0s"},
    {"AllUnits", kHour + 2 * kMinute + 3500 * kMilli, "1h2m3.5s"},
    {"ManyHours", 100 * kHour, "100h0m0s"},
    {"Negative", -1500 * kMilli, "-1.5s"},
    {"NegativeSmall", -5, "-5ns"},
    {"Largest", std::numeric_limits<std::int64_t>::max(), "2562047h47m16.854775807s"},
    {"Smallest", std::numeric_limits<std::int64_t>::min(), "-2562047h47m16.854775808s"},
};

class FormatDurationTest : public testing::TestWithParam<FormatCase> {};

// The Largest row traces as 2562047 h = 9223369200 s, plus 47 m 16 s for 9223372036 s, with
// 854775807 ns left: exactly the int64 maximum. Smallest is one nanosecond larger in magnitude, a
// value that cannot be negated in int64.
TEST_P(FormatDurationTest, WritesGoText) {
  const FormatCase& c = GetParam();
  EXPECT_EQ(base::FormatDuration(nanoseconds(c.nanos)), c.want);
}

INSTANTIATE_TEST_SUITE_P(Table, FormatDurationTest, testing::ValuesIn(kFormatCases),
                         [](const auto& row) { return std::string(row.param.name); });

struct ParseCase {
  const char* name;
  const char* text;
  std::int64_t want;
};

// Units may repeat and come in any order, each term adding to the total. Microseconds may be
// written with us, the micro sign or Greek mu. Digits past nanoseconds are dropped, so
// 1.0000000001s gives exactly 1 s. A fraction of an hour with more digits than int64 holds still
// parses, here to exactly 1200 s, and the int64 maximum is reached from both nanoseconds and
// hours.
constexpr ParseCase kParseCases[] = {
    {"Seconds", "2s", 2 * kSecond},
    {"MinutesAndSeconds", "1m30s", 90 * kSecond},
    {"FractionalHours", "1.5h", 90 * kMinute},
    {"Milliseconds", "300ms", 300 * kMilli},
    {"BareZero", "0", 0},
    {"SignedZero", "-0", 0},
    {"PlusSign", "+5s", 5 * kSecond},
    {"Negative", "-1.5s", -1500 * kMilli},
    {"ZeroWithUnit", "0s", 0},
    {"Nanoseconds", "10ns", 10},
    {"MicrosecondsUs", "3us", 3 * kMicro},
    {"MicroSign", "3\u00B5s", 3 * kMicro},
    {"GreekMu", "3\u03BCs", 3 * kMicro},
    {"LeadingPoint", ".5s", 500 * kMilli},
    {"TrailingPoint", "5.s", 5 * kSecond},
    {"UnitsInAnyOrder", "1s1h", kHour + kSecond},
    {"RepeatedUnits", "1s1s", 2 * kSecond},
    {"FractionCutToNanos", "1.0000000001s", kSecond},
    {"LongFractionOfAnHour", "0.333333333333333333333h", 1200000000000},
    {"Largest", "9223372036854775807ns", std::numeric_limits<std::int64_t>::max()},
    {"Smallest", "-9223372036854775808ns", std::numeric_limits<std::int64_t>::min()},
    {"LargestInHours", "2562047h47m16.854775807s", std::numeric_limits<std::int64_t>::max()},
};

class ParseDurationTest : public testing::TestWithParam<ParseCase> {};

TEST_P(ParseDurationTest, ReadsGoText) {
  const ParseCase& c = GetParam();
  auto parsed = base::ParseDuration(c.text);
  ASSERT_TRUE(parsed) << parsed.error().message();
  EXPECT_EQ(parsed->count(), c.want);
}

INSTANTIATE_TEST_SUITE_P(Table, ParseDurationTest, testing::ValuesIn(kParseCases),
                         [](const auto& row) { return std::string(row.param.name); });

struct RefusalCase {
  const char* name;
  const char* text;
  const char* wantMessage;
};

// Malformed or out-of-range text gives "invalid duration", and a number with no unit after it
// gives "missing unit", though a bare 0 parses. An unknown unit is quoted with any blank in it,
// and non-ASCII bytes appear as \x escapes. 2562048 h is one hour past the largest whole count. In
// SumTooLarge each term fits alone but their sum does not, and in SumWraps the two 2^63 ns terms
// sum to 2^64, which would wrap to 0 in 64 bits.
const RefusalCase kRefusalCases[] = {
    {"Empty", "", "time: invalid duration \"\""},
    {"SignOnly", "-", "time: invalid duration \"-\""},
    {"BareNumber", "5", "time: missing unit in duration \"5\""},
    {"UnitOnly", "s", "time: invalid duration \"s\""},
    {"PointOnly", ".s", "time: invalid duration \".s\""},
    {"UnknownUnit", "5d", "time: unknown unit \"d\" in duration \"5d\""},
    {"UpperCaseUnit", "5S", "time: unknown unit \"S\" in duration \"5S\""},
    {"Blank", "5 s", "time: unknown unit \" s\" in duration \"5 s\""},
    {"TrailingNumber", "1m5", "time: missing unit in duration \"1m5\""},
    {"DoubleSign", "--5s", "time: invalid duration \"--5s\""},
    {"NonASCIIQuotedAsBytes", "5\u00e9",
     "time: unknown unit \"\\xc3\\xa9\" in duration \"5\\xc3\\xa9\""},
    {"TooLarge", "9223372036854775808ns", "time: invalid duration \"9223372036854775808ns\""},
    {"TooManyHours", "2562048h", "time: invalid duration \"2562048h\""},
    {"SumTooLarge", "2562047h2562047h", "time: invalid duration \"2562047h2562047h\""},
    {"SumWraps", "-9223372036854775808ns9223372036854775808ns",
     "time: invalid duration \"-9223372036854775808ns9223372036854775808ns\""},
    {"HugeDigits", "99999999999999999999s", "time: invalid duration \"99999999999999999999s\""},
};

class ParseDurationRefusalTest : public testing::TestWithParam<RefusalCase> {};

TEST_P(ParseDurationRefusalTest, FailsWithGoText) {
  const RefusalCase& c = GetParam();
  auto parsed = base::ParseDuration(c.text);
  ASSERT_FALSE(parsed) << parsed->count();
  EXPECT_EQ(parsed.error().message(), c.wantMessage);
}

INSTANTIATE_TEST_SUITE_P(Table, ParseDurationRefusalTest, testing::ValuesIn(kRefusalCases),
                         [](const auto& row) { return std::string(row.param.name); });

// Each formatted text must parse back to the same count, both int64 extremes included.
TEST(DurationRoundTripTest, FormattedTextParsesBack) {
  for (std::int64_t nanos :
       {std::int64_t{1}, 1500 * kMicro, 3 * kMinute, kHour + 1, -2 * kHour - 7,
        std::numeric_limits<std::int64_t>::max(), std::numeric_limits<std::int64_t>::min()}) {
    std::string text = base::FormatDuration(nanoseconds(nanos));
    SCOPED_TRACE(text);
    auto parsed = base::ParseDuration(text);
    ASSERT_TRUE(parsed) << parsed.error().message();
    EXPECT_EQ(parsed->count(), nanos);
  }
}

}  // namespace
