/*
 * Tests the RFC 3339 helpers on base::Time, a count of nanoseconds since the Unix epoch.
 * FormatRFC3339Nano writes UTC with trailing fraction zeros trimmed, and FormatRFC3339 cuts the
 * time to whole seconds. ParseRFC3339 reads a Z or a signed hh:mm offset and refuses anything else
 * with a "parsing time" message. UnixSeconds and UnixMilli turn a Time back into numbers.
 */
#include "base/text/time.h"

#include <chrono>
#include <cstdint>

#include <gtest/gtest.h>

namespace {

using std::chrono::nanoseconds;

// Builds a Time from nanoseconds since the epoch; negative values lie before it.
base::Time at(std::int64_t unixNanos) { return base::Time(nanoseconds(unixNanos)); }

// Whole seconds scaled to nanoseconds, so each row can add a fraction in nanoseconds.
constexpr std::int64_t kSample = 1712345678LL * 1000000000LL;  // 2024-04-05T19:34:38Z

struct TimeFormatCase {
  const char* name;
  std::int64_t unixNanos;
  const char* wantNano;
  const char* wantSeconds;
};

// Each row is checked both ways: the time is formatted, and the nano text is parsed back to the
// same instant.
constexpr TimeFormatCase kTimeFormatCases[] = {
    {"Epoch", 0, "1970-01-01T00:00:00Z", "1970-01-01T00:00:00Z"},
    {"WholeSecondHasNoFraction", kSample, "2024-04-05T19:34:38Z", "2024-04-05T19:34:38Z"},
    {"NineDigits", kSample + 123456789, "2024-04-05T19:34:38.123456789Z", "2024-04-05T19:34:38Z"},
    {"TrailingZerosDropped", kSample + 500000000, "2024-04-05T19:34:38.5Z", "2024-04-05T19:34:38Z"},
    {"LeadingZerosKept", kSample + 1000, "2024-04-05T19:34:38.000001Z", "2024-04-05T19:34:38Z"},
    {"OneNanosecond", kSample + 1, "2024-04-05T19:34:38.000000001Z", "2024-04-05T19:34:38Z"},
    {"SecondsCutNotRounded", kSample + 999999999, "2024-04-05T19:34:38.999999999Z",
     "2024-04-05T19:34:38Z"},
    {"BeforeEpoch", -1, "1969-12-31T23:59:59.999999999Z", "1969-12-31T23:59:59Z"},
    {"LeapDay", 951782400LL * 1000000000LL, "2000-02-29T00:00:00Z", "2000-02-29T00:00:00Z"},
};

class FormatTimeTest : public testing::TestWithParam<TimeFormatCase> {};

TEST_P(FormatTimeTest, WritesUTC) {
  const TimeFormatCase& c = GetParam();
  // For -1 ns the second is floored, not cut toward zero: the result is 23:59:59 of the previous
  // day plus .999999999.
  EXPECT_EQ(base::FormatRFC3339Nano(at(c.unixNanos)), c.wantNano);
  EXPECT_EQ(base::FormatRFC3339(at(c.unixNanos)), c.wantSeconds);
  auto parsed = base::ParseRFC3339(c.wantNano);
  ASSERT_TRUE(parsed) << parsed.error().message();
  EXPECT_EQ(*parsed, at(c.unixNanos)) << "round trip";
}

INSTANTIATE_TEST_SUITE_P(Table, FormatTimeTest, testing::ValuesIn(kTimeFormatCases),
                         [](const auto& row) { return std::string(row.param.name); });

struct TimeParseCase {
  const char* name;
  const char* text;
  std::int64_t wantUnixNanos;
};

// Each offset row names the same instant as kSample, since UTC is local time minus the offset. For
// example, 21:34:38+02:00 minus 2h is 19:34:38, and 19:33:38+23:59 on the next day is 19:34:38 on
// the day before it.
constexpr TimeParseCase kTimeParseCases[] = {
    {"Zulu", "2024-04-05T19:34:38Z", kSample},
    {"PositiveOffset", "2024-04-05T21:34:38+02:00", kSample},
    {"NegativeOffset", "2024-04-05T14:04:38-05:30", kSample},
    {"ZeroOffset", "2024-04-05T19:34:38+00:00", kSample},
    {"OffsetAcrossMidnight", "2024-04-06T01:34:38+06:00", kSample},
    {"LargestOffset", "2024-04-06T19:33:38+23:59", kSample},
    {"OneFractionDigit", "2024-04-05T19:34:38.5Z", kSample + 500000000},
    {"NineFractionDigits", "2024-04-05T19:34:38.123456789Z", kSample + 123456789},
    {"ExtraDigitsCut", "2024-04-05T19:34:38.1234567891Z", kSample + 123456789},
    {"FractionWithOffset", "2024-04-05T21:34:38.25+02:00", kSample + 250000000},
    {"LeapDay", "2024-02-29T00:00:00Z", 1709164800LL * 1000000000LL},
    {"BeforeEpoch", "1969-12-31T23:59:59Z", -1000000000LL},
};

class ParseTimeTest : public testing::TestWithParam<TimeParseCase> {};

TEST_P(ParseTimeTest, Reads) {
  const TimeParseCase& c = GetParam();
  auto parsed = base::ParseRFC3339(c.text);
  ASSERT_TRUE(parsed) << parsed.error().message();
  // A tenth fraction digit is accepted and dropped, not rounded: ".1234567891" gives 123456789 ns.
  EXPECT_EQ(*parsed, at(c.wantUnixNanos));
}

INSTANTIATE_TEST_SUITE_P(Table, ParseTimeTest, testing::ValuesIn(kTimeParseCases),
                         [](const auto& row) { return std::string(row.param.name); });

// One row: text the parser must refuse and, when set, the exact message expected.
struct TimeRefusalCase {
  const char* name;
  const char* text;
  const char* wantMessage;  // nullptr: only the failure is checked.
};

// Layout failures quote the expected layout and the text left unread, while range failures after a
// full read name the field at fault. Signed 64-bit nanoseconds reach only about 292 years either
// side of the epoch, so years 9999 and 1 are refused.
constexpr TimeRefusalCase kTimeRefusalCases[] = {
    {"Empty", "",
     "parsing time \"\" as \"2006-01-02T15:04:05Z07:00\": cannot parse \"\" as \"2006\""},
    {"BlankForT", "2024-04-05 19:34:38Z",
     "parsing time \"2024-04-05 19:34:38Z\" as \"2006-01-02T15:04:05Z07:00\": cannot parse "
     "\" 19:34:38Z\" as \"T\""},
    {"LowerCaseT", "2024-04-05t19:34:38Z", nullptr},
    {"LowerCaseZ", "2024-04-05T19:34:38z", nullptr},
    {"NoZone", "2024-04-05T19:34:38",
     "parsing time \"2024-04-05T19:34:38\" as \"2006-01-02T15:04:05Z07:00\": cannot parse \"\" "
     "as \"Z07:00\""},
    {"OneDigitHour", "2024-04-05T9:34:38Z", nullptr},
    {"TwoDigitYear", "24-04-05T19:34:38Z", nullptr},
    {"OffsetWithoutColon", "2024-04-05T19:34:38+0200", nullptr},
    {"OffsetHoursOnly", "2024-04-05T19:34:38+02", nullptr},
    {"PointWithoutDigits", "2024-04-05T19:34:38.Z", nullptr},
    {"CommaFraction", "2024-04-05T19:34:38,5Z", nullptr},
    {"TrailingText", "2024-04-05T19:34:38Zjunk",
     "parsing time \"2024-04-05T19:34:38Zjunk\": extra text: \"junk\""},
    {"TrailingBlank", "2024-04-05T19:34:38Z ", nullptr},
    {"LeadingBlank", " 2024-04-05T19:34:38Z", nullptr},
    {"MonthZero", "2024-00-05T19:34:38Z",
     "parsing time \"2024-00-05T19:34:38Z\": month out of range"},
    {"MonthThirteen", "2024-13-05T19:34:38Z", nullptr},
    {"DayZero", "2024-04-00T19:34:38Z", "parsing time \"2024-04-00T19:34:38Z\": day out of range"},
    {"NoFebruary29th", "2023-02-29T00:00:00Z", nullptr},
    {"April31st", "2024-04-31T00:00:00Z", nullptr},
    {"Hour24", "2024-04-05T24:00:00Z", "parsing time \"2024-04-05T24:00:00Z\": hour out of range"},
    {"Minute60", "2024-04-05T19:60:00Z", nullptr},
    {"LeapSecond", "2016-12-31T23:59:60Z", nullptr},
    {"OffsetHour24", "2024-04-05T19:34:38+24:00",
     "parsing time \"2024-04-05T19:34:38+24:00\": time zone offset hour out of range"},
    {"OffsetMinute60", "2024-04-05T19:34:38+01:60", nullptr},
    {"YearBeyondNanoseconds", "9999-12-31T23:59:59Z",
     "parsing time \"9999-12-31T23:59:59Z\": year outside the supported range"},
    {"YearBeforeNanoseconds", "0001-01-01T00:00:00Z", nullptr},
    {"ControlByteQuoted", "2024\n", nullptr},
};

class ParseTimeRefusalTest : public testing::TestWithParam<TimeRefusalCase> {};

TEST_P(ParseTimeRefusalTest, Refuses) {
  const TimeRefusalCase& c = GetParam();
  auto parsed = base::ParseRFC3339(c.text);
  // If the parse wrongly succeeds, the failure message shows the value it accepted.
  ASSERT_FALSE(parsed) << base::FormatRFC3339Nano(*parsed);
  EXPECT_TRUE(parsed.error().message().starts_with("parsing time ")) << parsed.error().message();
  if (c.wantMessage) {
    EXPECT_EQ(parsed.error().message(), c.wantMessage);
  }
}

INSTANTIATE_TEST_SUITE_P(Table, ParseTimeRefusalTest, testing::ValuesIn(kTimeRefusalCases),
                         [](const auto& row) { return std::string(row.param.name); });

TEST(UnixTimeTest, SecondsAsDoubleAndMilliseconds) {
  base::Time time = at(kSample + 123456789);
  // UnixSeconds returns a double, so the expectation performs the same division in double.
  EXPECT_EQ(base::UnixSeconds(time), 1712345678123456789.0 / 1e9);
  EXPECT_EQ(base::UnixSeconds(at(kSample)), 1712345678.0);
  EXPECT_EQ(base::UnixMilli(time), 1712345678123LL);
  // -1 ns falls in the millisecond just before the epoch, so the floor is -1, not 0.
  EXPECT_EQ(base::UnixMilli(at(-1)), -1) << "rounds toward the past";
  EXPECT_EQ(base::UnixMilli(at(0)), 0);
}

}  // namespace
