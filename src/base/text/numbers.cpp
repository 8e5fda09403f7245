/*
 * Formats a double in Go's %v form. NaN, infinities and both signed zeros are handled here, and
 * every other value gets its digits from internal::Shortest.
 */
#include "base/text/numbers.h"

#include <cmath>

#include "base/text/shortest_decimal_internal.h"

namespace base {

std::string FormatFloat(double number) {
  if (std::isnan(number)) return "NaN";
  if (std::isinf(number)) return number > 0 ? "+Inf" : "-Inf";
  if (number == 0) return std::signbit(number) ? "-0" : "0";
  internal::ShortestDecimal decimal = internal::Shortest(number);
  std::string out = decimal.negative ? "-" : "";
  // The exponent is that of the first digit: 1e6 has 6 and goes to exponent form, and 0.0001 has
  // -4 and stays plain.
  if (decimal.exponent < -4 || decimal.exponent >= 6)
    internal::AppendExponentForm(out, decimal, internal::ExponentPadding::TwoDigits);
  else
    internal::AppendPlain(out, decimal);
  return out;
}

}  // namespace base
