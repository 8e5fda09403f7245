/*
 * Formats nanosecond durations as Go-style text such as "1h2m3.5s" and parses that text back.
 * Formatting builds the text backwards: reversedText appends the unit letters, then the fraction
 * digits through appendFraction, then the integer digits through appendInteger, all lowest digit
 * first. FormatDuration then adds the sign and flips the whole string. Parsing reads number-unit
 * pairs from one string_view that leadingInteger and leadingFraction consume in place, and
 * unitSize turns each unit into nanoseconds. Every sum is checked against kLimit, so a magnitude
 * of 2^63 is accepted only with a minus sign.
 */
#include "base/text/duration.h"

#include <cstdint>
#include <optional>

#include "base/sprintf.h"
#include "base/text/time_internal.h"

namespace base {
namespace {

constexpr std::uint64_t kNanosecond = 1;
constexpr std::uint64_t kMicrosecond = 1000 * kNanosecond;
constexpr std::uint64_t kMillisecond = 1000 * kMicrosecond;
constexpr std::uint64_t kSecond = 1000 * kMillisecond;
constexpr std::uint64_t kMinute = 60 * kSecond;
constexpr std::uint64_t kHour = 60 * kMinute;
// kLimit is 2^63 = 9223372036854775808. Negative totals may reach it, while positive totals must
// stay at or below kLimit - 1.
constexpr std::uint64_t kLimit = std::uint64_t{1} << 63;  // Magnitude of the most negative.

// Appends the fraction of value / 10^precision (".25"), trailing zeros and a bare
// point left out, and returns the integer part.
std::uint64_t appendFraction(std::string& reversed, std::uint64_t value, int precision) {
  // Digits come out lowest first, so zeros seen before the first non-zero digit are the fraction's
  // trailing zeros and are skipped. For 1500000 with precision 6 this appends "5" and then ".",
  // and returns 1.
  bool printed = false;
  for (int i = 0; i < precision; ++i) {
    auto digit = static_cast<char>('0' + value % 10);
    printed = printed || digit != '0';
    if (printed) reversed += digit;
    value /= 10;
  }
  // The point is written only after at least one digit, so 2000000 ns becomes "2ms" and not
  // "2.ms".
  if (printed) reversed += '.';
  return value;
}

// The do-while writes "0" for a zero value, which gives the middle zeros in "3m0s" and "1h0m0s".
void appendInteger(std::string& reversed, std::uint64_t value) {
  do {
    reversed += static_cast<char>('0' + value % 10);
    value /= 10;
  } while (value > 0);
}

// The duration's text with its characters in reverse order, built from the units up.
std::string reversedText(std::uint64_t magnitude) {
  // Every unit written ends in 's', so in reversed order the text starts with it.
  std::string reversed = "s";
  if (magnitude < kSecond) {
    int precision = 6;
    if (magnitude < kMicrosecond) {
      // With precision 0 appendFraction writes nothing and returns the magnitude unchanged, so
      // nanoseconds never get a fraction.
      precision = 0;
      reversed += 'n';
    } else if (magnitude < kMillisecond) {
      precision = 3;
      // The UTF-8 bytes of U+00B5 are C2 B5. They are stored as B5 C2 so that the final flip
      // restores their order.
      reversed += "\xB5\xC2";  // U+00B5, reversed byte by byte.
    } else {
      reversed += 'm';
    }
    appendInteger(reversed, appendFraction(reversed, magnitude, precision));
    return reversed;
  }
  // Example: 3723500000000 ns leaves fraction "5" and returns 3723 seconds. That is 3 seconds,
  // then 62 minutes, which gives 2 minutes and 1 hour, so the text is "1h2m3.5s". Only the leading
  // zero units are cut by the early returns.
  std::uint64_t seconds = appendFraction(reversed, magnitude, 9);
  appendInteger(reversed, seconds % 60);
  std::uint64_t minutes = seconds / 60;
  if (minutes == 0) return reversed;
  reversed += 'm';
  appendInteger(reversed, minutes % 60);
  std::uint64_t hours = minutes / 60;
  if (hours == 0) return reversed;
  reversed += 'h';
  appendInteger(reversed, hours);
  return reversed;
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }

std::optional<std::uint64_t> unitSize(std::string_view unit) {
  if (unit == "ns") return kNanosecond;
  // The three spellings are ASCII "us", the micro sign U+00B5 and Greek mu U+03BC, each in UTF-8.
  if (unit == "us" || unit == "\xC2\xB5s" || unit == "\xCE\xBCs") return kMicrosecond;
  if (unit == "ms") return kMillisecond;
  if (unit == "s") return kSecond;
  if (unit == "m") return kMinute;
  if (unit == "h") return kHour;
  return std::nullopt;
}

// Digits before the point; nullopt when they exceed 2^63.
std::optional<std::uint64_t> leadingInteger(std::string_view& text) {
  std::uint64_t value = 0;
  while (!text.empty() && isDigit(text.front())) {
    // Both guards keep the arithmetic inside uint64. The largest value reachable is kLimit + 1
    // before the second check rejects it. Exactly 2^63 is allowed so that "-9223372036854775808ns"
    // parses.
    if (value > kLimit / 10) return std::nullopt;
    value = value * 10 + static_cast<std::uint64_t>(text.front() - '0');
    if (value > kLimit) return std::nullopt;
    text.remove_prefix(1);
  }
  return value;
}

// Digits after the point as value / scale; digits past the precision are skipped.
struct Fraction {
  std::uint64_t value = 0;
  double scale = 1;
};
Fraction leadingFraction(std::string_view& text) {
  Fraction out;
  bool overflow = false;
  for (; !text.empty() && isDigit(text.front()); text.remove_prefix(1)) {
    if (overflow) continue;
    if (out.value > (kLimit - 1) / 10) {
      overflow = true;
      continue;
    }
    std::uint64_t next = out.value * 10 + static_cast<std::uint64_t>(text.front() - '0');
    if (next > kLimit) {
      overflow = true;
      continue;
    }
    out.value = next;
    out.scale *= 10;
  }
  return out;
}

}  // namespace

// Taking 0 minus the unsigned cast gives the magnitude even for the most negative count, 2^63,
// which has no positive int64.
std::string FormatDuration(std::chrono::nanoseconds duration) {
  std::int64_t count = duration.count();
  // Without this case a zero would go through the nanosecond branch and come out as "0ns".
  if (count == 0) return "0s";
  std::uint64_t magnitude =
      count < 0 ? 0 - static_cast<std::uint64_t>(count) : static_cast<std::uint64_t>(count);
  std::string reversed = reversedText(magnitude);
  if (count < 0) reversed += '-';
  // The sign was appended last, so after reversing it comes first.
  return std::string(reversed.rbegin(), reversed.rend());
}

Result<std::chrono::nanoseconds> ParseDuration(std::string_view text) {
  const std::string_view original = text;
  // Every failure message quotes the whole input, not just the part that failed.
  auto invalid = [&] {
    return Fail(Errorf("time: invalid duration %s", internal::QuoteTimeText(original)));
  };
  bool negative = false;
  if (!text.empty() && (text.front() == '-' || text.front() == '+')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  // A bare "0", with or without a sign, needs no unit. "00" and "0.0" still need one.
  if (text == "0") return std::chrono::nanoseconds(0);
  // This rejects both an empty text and a sign alone.
  if (text.empty()) return invalid();
  std::uint64_t total = 0;
  while (!text.empty()) {
    // Each pair must start with a digit or a point, so a unit with no number in front, as in "h",
    // fails here.
    if (!(text.front() == '.' || isDigit(text.front()))) return invalid();
    std::size_t before = text.size();
    std::optional<std::uint64_t> whole = leadingInteger(text);
    if (!whole) return invalid();
    // leadingInteger returns 0 both for "0" and for no digits at all, so consumed length is the
    // only way to tell the two apart.
    bool hasWhole = before != text.size();
    Fraction fraction;
    bool hasFraction = false;
    if (!text.empty() && text.front() == '.') {
      text.remove_prefix(1);
      std::size_t fractionStart = text.size();
      fraction = leadingFraction(text);
      hasFraction = fractionStart != text.size();
    }
    // A point with no digits on either side, as in "." or ".s", is not a number.
    if (!hasWhole && !hasFraction) return invalid();
    std::size_t unitLength = 0;
    // A unit runs until the next digit or point, so "1h30m" splits into "h" and "30m".
    while (unitLength < text.size() && text[unitLength] != '.' && !isDigit(text[unitLength]))
      ++unitLength;
    if (unitLength == 0)
      return Fail(Errorf("time: missing unit in duration %s", internal::QuoteTimeText(original)));
    std::string_view unitText = text.substr(0, unitLength);
    text.remove_prefix(unitLength);
    std::optional<std::uint64_t> unit = unitSize(unitText);
    if (!unit)
      return Fail(Errorf("time: unknown unit %s in duration %s", internal::QuoteTimeText(unitText),
                         internal::QuoteTimeText(original)));
    // This checks the multiplication before doing it. For example, 2562048h passes kLimit and
    // fails here.
    if (*whole > kLimit / *unit) return invalid();
    std::uint64_t value = *whole * *unit;
    // Example "1.5h": whole gives 3600000000000 ns, and the fraction adds 5 × (3600000000000 /
    // 10), which is 1800000000000 ns. The double result is cut toward zero when cast.
    if (fraction.value > 0) {
      // A double keeps fractions of an hour exact to the nanosecond.
      value += static_cast<std::uint64_t>(static_cast<double>(fraction.value) *
                                          (static_cast<double>(*unit) / fraction.scale));
      if (value > kLimit) return invalid();
    }
    if (value > kLimit - total) return invalid();  // Also keeps the sum from wrapping.
    total += value;
  }
  // A total of exactly kLimit becomes INT64_MIN through the unsigned subtraction.
  if (negative) return std::chrono::nanoseconds(static_cast<std::int64_t>(0 - total));
  // A positive total of 2^63 has no int64 value, so it is refused even though the loop let it
  // through.
  if (total > kLimit - 1) return invalid();
  return std::chrono::nanoseconds(static_cast<std::int64_t>(total));
}

}  // namespace base
