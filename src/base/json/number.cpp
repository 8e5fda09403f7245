// The writer's number text: Go's float encoding (shortest round-trip digits, plain
// decimal between 1e-6 and 1e21, otherwise an exponent with no leading zero digit
// on negative exponents).
#include <cmath>
#include <string>

#include "base/json/writer.h"
#include "base/json/writer_internal.h"
#include "base/text/shortest_decimal_internal.h"

namespace base::json {
namespace internal {

void AppendNumber(std::string& out, double number) {
  if (!std::isfinite(number)) {
    out += "null";
    return;
  }
  if (number == 0) {
    out += std::signbit(number) ? "-0" : "0";
    return;
  }
  base::internal::ShortestDecimal decimal = base::internal::Shortest(number);
  if (decimal.negative) out += '-';
  double magnitude = std::fabs(number);
  if (magnitude < 1e-6 || magnitude >= 1e21) {
    base::internal::AppendExponentForm(out, decimal,
                                       base::internal::ExponentPadding::TwoDigitsWhenPositive);
    return;
  }
  base::internal::AppendPlain(out, decimal);
}

}  // namespace internal

std::string FormatNumber(double number) {
  std::string out;
  internal::AppendNumber(out, number);
  return out;
}

}  // namespace base::json
