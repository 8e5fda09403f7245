/*
 * Formats a double as the shortest decimal text that reads back to the same value. FormatFloat
 * handles NaN, infinities and zeros itself, then takes the digits and decimal exponent from
 * shortestDigits and picks exponentForm or plainForm by that exponent. For example, 1234.5 prints
 * as "1.2345e+03", giving digits "12345" with pointPosition 4 and plain text "1234.5"; 0.00001
 * gives exponent -5 and so "1e-05".
 */
#include "base/numbers.h"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <string_view>
#include <system_error>

namespace base {
namespace {

// The shortest round-trip digits of a finite, non-negative number and its decimal
// exponent: number = 0.d1d2d3... * 10^(pointPosition).
struct Digits {
  // The digits with the decimal point taken out, e.g. "12345" for 1.2345e+03.
  std::string digits;
  int pointPosition = 0;
};

Digits shortestDigits(double magnitude) {
  char buffer[64];
  auto [end, ec] =
      std::to_chars(buffer, buffer + sizeof buffer, magnitude, std::chars_format::scientific);
  // 64 bytes always hold a double's shortest scientific form.
  std::string_view text(buffer, ec == std::errc() ? static_cast<std::size_t>(end - buffer) : 0);
  std::size_t exponentAt = text.find('e');
  Digits out;
  for (char c : text.substr(0, exponentAt))
    if (c != '.') out.digits += c;
  int exponent = 0;
  std::string_view exponentText = text.substr(exponentAt + 1);
  if (!exponentText.empty() && exponentText.front() == '+') exponentText.remove_prefix(1);
  std::from_chars(exponentText.data(), exponentText.data() + exponentText.size(), exponent);
  // The scientific form has one digit before its point, so the point sits one place after the
  // printed exponent: "1.2e-04" gives pointPosition -3.
  out.pointPosition = exponent + 1;
  return out;
}

std::string exponentForm(const Digits& number) {
  std::string out(1, number.digits[0]);
  if (number.digits.size() > 1) {
    out += '.';
    out.append(number.digits, 1);
  }
  int exponent = number.pointPosition - 1;
  out += exponent < 0 ? "e-" : "e+";
  int magnitude = std::abs(exponent);
  // The exponent gets at least two digits: 1e6 prints as "1e+06", while 1e100 prints as "1e+100".
  if (magnitude < 10) out += '0';
  out += std::to_string(magnitude);
  return out;
}

std::string plainForm(const Digits& number) {
  const std::string& digits = number.digits;
  int point = number.pointPosition;
  // For pointPosition -3 and digits "12" this gives "0." + "000" + "12" = "0.00012".
  if (point <= 0) return "0." + std::string(static_cast<std::size_t>(-point), '0') + digits;
  auto integerLength = static_cast<std::size_t>(point);
  if (integerLength >= digits.size())
    return digits + std::string(integerLength - digits.size(), '0');
  return digits.substr(0, integerLength) + "." + digits.substr(integerLength);
}

}  // namespace

std::string FormatFloat(double number) {
  if (std::isnan(number)) return "NaN";
  if (std::isinf(number)) return number > 0 ? "+Inf" : "-Inf";
  std::string sign = std::signbit(number) ? "-" : "";
  // Negative zero keeps its sign and prints as "-0".
  if (number == 0) return sign + "0";
  Digits digits = shortestDigits(std::fabs(number));
  int exponent = digits.pointPosition - 1;
  // Plain text covers exponents -4 to 5: 123456 prints as "123456", 1234567 as "1.234567e+06".
  if (exponent < -4 || exponent >= 6) return sign + exponentForm(digits);
  return sign + plainForm(digits);
}

}  // namespace base
