/*
 * Splits the shortest scientific text from std::to_chars into sign, digits without the point, and
 * a decimal exponent, then writes that decimal in plain or exponent form. The two writers only
 * read the struct, so FormatFloat and the JSON writer can share one Shortest result format.
 */
#include "base/text/shortest_decimal_internal.h"

#include <charconv>

namespace base::internal {

// Read from the scientific form std::to_chars gives ("-1.2345e+21"), which is the
// shortest that reads back.
ShortestDecimal Shortest(double number) {
  char buffer[40];
  auto [end, ec] =
      std::to_chars(buffer, buffer + sizeof buffer, number, std::chars_format::scientific);
  (void)ec;  // 40 bytes always hold a double's shortest scientific form.
  ShortestDecimal decimal;
  const char* p = buffer;
  if (*p == '-') {
    decimal.negative = true;
    ++p;
  }
  // Only the point is skipped, so "1.2345e+21" gives the digits "12345" with a count of 5.
  for (; p < end && *p != 'e'; ++p) {
    if (*p != '.') decimal.digits[decimal.count++] = *p;
  }
  ++p;  // 'e'
  bool negativeExponent = *p == '-';
  ++p;
  // The exponent's digits are read after its sign, so "e+21" gives 21.
  for (; p < end; ++p) decimal.exponent = decimal.exponent * 10 + (*p - '0');
  if (negativeExponent) decimal.exponent = -decimal.exponent;
  return decimal;
}

void AppendPlain(std::string& out, const ShortestDecimal& d) {
  // Example: digits "1" with exponent -4 gives "0." followed by three zeros and "1", which is
  // "0.0001".
  if (d.exponent < 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-d.exponent - 1), '0');
    out.append(d.digits, static_cast<std::size_t>(d.count));
    return;
  }
  int integerDigits = d.exponent + 1;
  // When every digit lies before the point, zeros fill up to the exponent: digits "1" with
  // exponent 5 give "100000".
  if (d.count <= integerDigits) {
    out.append(d.digits, static_cast<std::size_t>(d.count));
    out.append(static_cast<std::size_t>(integerDigits - d.count), '0');
    return;
  }
  // Example: "12345" with exponent 3 has four integer digits and becomes "1234.5".
  out.append(d.digits, static_cast<std::size_t>(integerDigits));
  out += '.';
  out.append(d.digits + integerDigits, static_cast<std::size_t>(d.count - integerDigits));
}

void AppendExponentForm(std::string& out, const ShortestDecimal& d, ExponentPadding padding) {
  out += d.digits[0];
  if (d.count > 1) {
    out += '.';
    out.append(d.digits + 1, static_cast<std::size_t>(d.count - 1));
  }
  out += 'e';
  out += d.exponent < 0 ? '-' : '+';
  int magnitude = d.exponent < 0 ? -d.exponent : d.exponent;
  // A single-digit exponent gets a leading zero always with TwoDigits, and only when positive
  // otherwise: 1.5e-05 with TwoDigits, but 1e-7 with TwoDigitsWhenPositive.
  bool pad = padding == ExponentPadding::TwoDigits || d.exponent > 0;
  if (magnitude < 10 && pad) out += '0';
  char buffer[8];
  auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, magnitude);
  (void)ec;
  out.append(buffer, end);
}

}  // namespace base::internal
