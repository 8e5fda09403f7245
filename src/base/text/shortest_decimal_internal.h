// The shortest decimal that reads back to a double, and its two written forms; shared
// by FormatFloat (numbers.cpp) and the JSON writer's numbers (json/number.cpp), which
// differ only in where they switch to an exponent and how they pad it.
#pragma once

#include <string>

namespace base::internal {

// A finite, non-zero double as digits d1 d2 ... dn (no leading or trailing zero) and
// the decimal exponent of d1: 1234.5 is "12345" with exponent 3.
struct ShortestDecimal {
  bool negative = false;
  char digits[24] = {};
  int count = 0;
  int exponent = 0;
};

ShortestDecimal Shortest(double number);

// The digits with the point in place and no exponent: "1234.5", "0.0001", "1000000".
void AppendPlain(std::string& out, const ShortestDecimal& decimal);

enum class ExponentPadding {
  TwoDigits,             // 1e+06, 1.5e-05: as strconv.FormatFloat prints.
  TwoDigitsWhenPositive  // 1e+21, 1e-07 as 1e-7: as encoding/json prints.
};
// Mantissa, 'e', sign and exponent: "1.5e+06".
void AppendExponentForm(std::string& out, const ShortestDecimal& decimal, ExponentPadding padding);

}  // namespace base::internal
