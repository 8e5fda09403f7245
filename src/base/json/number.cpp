// The writer's number text: Go's float encoding (shortest round-trip digits, plain
// decimal between 1e-6 and 1e21, otherwise an exponent with no leading zero digit
// on negative exponents).
#include <charconv>
#include <cmath>
#include <string>

#include "base/json/writer.h"
#include "base/json/writer_internal.h"

namespace base::json {
namespace internal {
namespace {

// Shortest round-trip digits and the decimal exponent of the first digit, read
// from the scientific form std::to_chars gives ("-1.2345e+21").
struct Decimal {
  bool negative = false;
  char digits[24] = {};
  int count = 0;
  int exponent = 0;
};

Decimal decompose(double number) {
  char buffer[40];
  auto [end, ec] =
      std::to_chars(buffer, buffer + sizeof buffer, number, std::chars_format::scientific);
  (void)ec;  // 40 bytes always hold a double's shortest scientific form.
  Decimal decimal;
  const char* p = buffer;
  if (*p == '-') {
    decimal.negative = true;
    ++p;
  }
  for (; p < end && *p != 'e'; ++p) {
    if (*p != '.') decimal.digits[decimal.count++] = *p;
  }
  ++p;  // 'e'
  bool negativeExponent = *p == '-';
  ++p;
  for (; p < end; ++p) decimal.exponent = decimal.exponent * 10 + (*p - '0');
  if (negativeExponent) decimal.exponent = -decimal.exponent;
  return decimal;
}

void appendFixed(std::string& out, const Decimal& d) {
  if (d.exponent < 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-d.exponent - 1), '0');
    out.append(d.digits, static_cast<std::size_t>(d.count));
    return;
  }
  int integerDigits = d.exponent + 1;
  if (d.count <= integerDigits) {
    out.append(d.digits, static_cast<std::size_t>(d.count));
    out.append(static_cast<std::size_t>(integerDigits - d.count), '0');
    return;
  }
  out.append(d.digits, static_cast<std::size_t>(integerDigits));
  out += '.';
  out.append(d.digits + integerDigits, static_cast<std::size_t>(d.count - integerDigits));
}

void appendExponent(std::string& out, const Decimal& d) {
  out += d.digits[0];
  if (d.count > 1) {
    out += '.';
    out.append(d.digits + 1, static_cast<std::size_t>(d.count - 1));
  }
  out += 'e';
  out += d.exponent < 0 ? '-' : '+';
  int magnitude = d.exponent < 0 ? -d.exponent : d.exponent;
  // Positive exponents keep two digits at least (1e+21); negative ones lose the
  // leading zero (1e-7), as encoding/json prints them.
  if (magnitude < 10 && d.exponent > 0) out += '0';
  char buffer[8];
  auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, magnitude);
  (void)ec;
  out.append(buffer, end);
}

}  // namespace

void AppendNumber(std::string& out, double number) {
  if (!std::isfinite(number)) {
    out += "null";
    return;
  }
  if (number == 0) {
    out += std::signbit(number) ? "-0" : "0";
    return;
  }
  Decimal decimal = decompose(number);
  if (decimal.negative) out += '-';
  double magnitude = std::fabs(number);
  if (magnitude < 1e-6 || magnitude >= 1e21) {
    appendExponent(out, decimal);
    return;
  }
  appendFixed(out, decimal);
}

}  // namespace internal

std::string FormatNumber(double number) {
  std::string out;
  internal::AppendNumber(out, number);
  return out;
}

}  // namespace base::json
