/*
 * Table-driven checks that FormatFloat and Sprintf's %v give the same shortest round-trip text for
 * doubles. Values from 1e-4 up to below 1e6 are written as plain decimals, values outside that
 * range in exponent form with at least two exponent digits, and NaN, +Inf and -Inf are spelt out.
 * A final test parses the text back to show that no digit is lost.
 */
#include "base/text/numbers.h"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "base/sprintf.h"

namespace {

struct FloatCase {
  const char* name;
  double number;
  const char* want;
};

// Each row is what Go's strconv.FormatFloat(x, 'g', -1, 64) prints.
constexpr FloatCase kFloatCases[] = {
    {"Zero", 0.0, "0"},
    {"NegativeZero", -0.0, "-0"},
    {"IntegralWithoutFraction", 3.0, "3"},
    {"HundredThousandPlain", 1e5, "100000"},
    {"LargestPlain", 999999.0, "999999"},
    {"PlainWithFraction", 123456.7, "123456.7"},
    {"OneMillionIsExponent", 1e6, "1e+06"},
    {"ExponentKeepsDigits", 1234567.0, "1.234567e+06"},
    {"UnixSecondsAreExponent", 1712345678.123456789, "1.7123456781234567e+09"},
    {"TenThousandth", 0.0001, "0.0001"},
    {"SmallPlain", 0.000123, "0.000123"},
    {"BelowTenThousandth", 0.00001, "1e-05"},
    {"SmallExponent", 1.5e-7, "1.5e-07"},
    {"ThreeDigitExponent", 1e100, "1e+100"},
    {"Negative", -2.5, "-2.5"},
    {"NegativeExponent", -1e21, "-1e+21"},
    {"ShortestDigits", 0.1, "0.1"},
    {"SumNeedsAllDigits", 0.1 + 0.2, "0.30000000000000004"},
    {"Largest", std::numeric_limits<double>::max(), "1.7976931348623157e+308"},
    {"SmallestSubnormal", std::numeric_limits<double>::denorm_min(), "5e-324"},
    {"NaN", std::numeric_limits<double>::quiet_NaN(), "NaN"},
    {"PlusInf", std::numeric_limits<double>::infinity(), "+Inf"},
    {"MinusInf", -std::numeric_limits<double>::infinity(), "-Inf"},
};

class FormatFloatTest : public testing::TestWithParam<FloatCase> {};

TEST_P(FormatFloatTest, WritesGoShortestG) {
  const FloatCase& c = GetParam();
  EXPECT_EQ(base::FormatFloat(c.number), c.want);
}

// Sprintf's %v on a double must print exactly what FormatFloat does.
TEST_P(FormatFloatTest, SprintfVerbVMatches) {
  const FloatCase& c = GetParam();
  EXPECT_EQ(base::Sprintf("%v", c.number), c.want);
}

// Names each instance after its row, so a failure reports the case name.
INSTANTIATE_TEST_SUITE_P(Table, FormatFloatTest, testing::ValuesIn(kFloatCases),
                         [](const auto& row) { return std::string(row.param.name); });

TEST(FormatFloatRoundTripTest, ReadsBackToTheSameDouble) {
  for (double number : {1.0 / 3, 2.0 / 3 * 1e10, 6.02214076e23, 1.602176634e-19, 123456.789}) {
    SCOPED_TRACE(number);
    // Reading back the same double shows the shortest digits were enough; 1.0/3, for instance,
    // needs all sixteen of its threes.
    EXPECT_EQ(std::stod(base::FormatFloat(number)), number);
  }
}

}  // namespace
