/*
 * Writes system_clock times as RFC 3339 UTC text and reads RFC 3339 text back into them. Reading
 * goes through a Reader that consumes the text field by field against kLayout and keeps only the
 * first failure, worded as Go's parser words it. ParseRFC3339 calls readDateTimeParts, then
 * Reader::Fraction, then readZone, in the order the fields appear. Only then does it check for
 * trailing text, the field ranges and the representable range. QuoteTimeText also supplies
 * duration.cpp's quoting.
 */
#include "base/text/time.h"

#include <cstdio>
#include <optional>

#include "base/sprintf.h"
#include "base/text/time_internal.h"

namespace base {
namespace {

constexpr std::string_view kLayout = "2006-01-02T15:04:05Z07:00";

std::string formatUTC(Time time, bool withFraction) {
  using namespace std::chrono;
  // Flooring, rather than truncating, keeps times before 1970 correct. For 1 ns before the epoch
  // this gives 1969-12-31T23:59:59 with a non-negative remainder of 999999999 ns.
  auto seconds = floor<std::chrono::seconds>(time);
  auto day = floor<days>(seconds);
  year_month_day date{day};
  hh_mm_ss<std::chrono::seconds> clockTime{seconds - day};
  char buffer[64];
  int length = std::snprintf(
      buffer, sizeof buffer, "%04d-%02u-%02uT%02d:%02d:%02lld", static_cast<int>(date.year()),
      static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
      static_cast<int>(clockTime.hours().count()), static_cast<int>(clockTime.minutes().count()),
      static_cast<long long>(clockTime.seconds().count()));
  std::string out(buffer, static_cast<std::size_t>(length));
  auto nanos = duration_cast<nanoseconds>(time - seconds).count();
  if (withFraction && nanos > 0) {
    std::snprintf(buffer, sizeof buffer, ".%09lld", static_cast<long long>(nanos));
    std::string fraction(buffer);
    // nanos is above zero here, so a non-zero digit always exists: ".500000000" is cut to ".5".
    fraction.erase(fraction.find_last_not_of('0') + 1);
    out += fraction;
  }
  return out + "Z";
}

// Reads the fields left to right; the first mismatch names the rest of the text
// and the layout element it should have matched, as Go's parser does.
class Reader {
 public:
  // text_ is kept whole for the failure messages, while rest_ shrinks as fields are read.
  explicit Reader(std::string_view text) : text_(text), rest_(text) {}

  // The element's length sets how many digits are read: four for "2006", two for "01". On failure
  // nothing is consumed.
  std::optional<int> Number(std::string_view element) {
    std::size_t width = element.size();
    int value = 0;
    for (std::size_t i = 0; i < width; ++i) {
      if (i >= rest_.size() || rest_[i] < '0' || rest_[i] > '9') {
        Mismatch(element);
        return std::nullopt;
      }
      value = value * 10 + (rest_[i] - '0');
    }
    rest_.remove_prefix(width);
    return value;
  }
  bool Literal(char c) {
    if (rest_.empty() || rest_.front() != c) {
      Mismatch(std::string_view(&c, 1));
      return false;
    }
    rest_.remove_prefix(1);
    return true;
  }
  // Nanoseconds of an optional ".digits".
  long long Fraction() {
    // A point must be followed by a digit to count. Otherwise the point is left in place and the
    // zone reader fails on it.
    if (rest_.size() < 2 || rest_[0] != '.' || rest_[1] < '0' || rest_[1] > '9') return 0;
    rest_.remove_prefix(1);
    long long nanos = 0;
    int digits = 0;
    for (; !rest_.empty() && rest_.front() >= '0' && rest_.front() <= '9'; rest_.remove_prefix(1))
      if (digits++ < 9) nanos = nanos * 10 + (rest_.front() - '0');
    // Scales up to nine digits: ".5" gives 500000000, and digits past the ninth are consumed but
    // dropped.
    for (; digits < 9; ++digits) nanos *= 10;
    return nanos;
  }
  std::string_view Rest() const { return rest_; }
  void Skip(std::size_t count) { rest_.remove_prefix(count); }
  Error Failure() const { return failure_; }
  // Records a field out of its range; the first failure recorded is the one kept.
  void OutOfRange(std::string_view message) {
    if (!failure_)
      failure_ = Errorf("parsing time %s: %s", internal::QuoteTimeText(text_), message);
  }
  // Records that the rest of the text does not match a layout element.
  void Mismatch(std::string_view element) {
    if (!failure_)
      failure_ = Errorf("parsing time %s as %s: cannot parse %s as %s",
                        internal::QuoteTimeText(text_), internal::QuoteTimeText(kLayout),
                        internal::QuoteTimeText(rest_), internal::QuoteTimeText(element));
  }

 private:
  std::string_view text_;
  std::string_view rest_;
  Error failure_;
};

// The zone's offset east of UTC in seconds, for "Z" or "+hh:mm" / "-hh:mm".
std::optional<int> readZone(Reader& reader) {
  std::string_view rest = reader.Rest();
  if (!rest.empty() && rest.front() == 'Z') {
    reader.Skip(1);
    return 0;
  }
  // Anything other than "Z" must have at least the six characters of "+hh:mm", or the rest is
  // reported as not matching "Z07:00".
  if (rest.size() < 6 || (rest[0] != '+' && rest[0] != '-')) {
    reader.Mismatch("Z07:00");
    return std::nullopt;
  }
  int sign = rest[0] == '-' ? -1 : 1;
  reader.Skip(1);
  std::optional<int> hours = reader.Number("07");
  if (!hours || !reader.Literal(':')) return std::nullopt;
  std::optional<int> minutes = reader.Number("00");
  if (!minutes) return std::nullopt;
  const char* problem = *hours > 23     ? "time zone offset hour out of range"
                        : *minutes > 59 ? "time zone offset minute out of range"
                                        : nullptr;
  if (problem) {
    reader.OutOfRange(problem);
    return std::nullopt;
  }
  // For example, "+05:30" gives 19800 and "-23:59" gives -86340. The caller subtracts the offset
  // to reach UTC.
  return sign * (*hours * 3600 + *minutes * 60);
}

struct DateTimeParts {
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
};

// Stops at the first field or separator that does not match, and the Reader has already recorded
// which one.
std::optional<DateTimeParts> readDateTimeParts(Reader& reader) {
  DateTimeParts f;
  auto field = [&](int& out, std::string_view element) {
    std::optional<int> value = reader.Number(element);
    if (value) out = *value;
    return value.has_value();
  };
  bool ok = field(f.year, "2006") && reader.Literal('-') && field(f.month, "01") &&
            reader.Literal('-') && field(f.day, "02") && reader.Literal('T') &&
            field(f.hour, "15") && reader.Literal(':') && field(f.minute, "04") &&
            reader.Literal(':') && field(f.second, "05");
  if (!ok) return std::nullopt;
  return f;
}

// The name of the first field out of its range, or nullptr.
const char* outOfRangeField(const DateTimeParts& f) {
  using namespace std::chrono;
  // The month is checked first because the day check below needs a valid month.
  if (f.month < 1 || f.month > 12) return "month out of range";
  // This is the last day of that month in that year, so February 29 passes only in leap years.
  year_month_day_last last{year{f.year}, month_day_last{month{static_cast<unsigned>(f.month)}}};
  if (f.day < 1 || static_cast<unsigned>(f.day) > static_cast<unsigned>(last.day()))
    return "day out of range";
  if (f.hour > 23) return "hour out of range";
  if (f.minute > 59) return "minute out of range";
  // A second of 60 is refused, so leap seconds fail here.
  if (f.second > 59) return "second out of range";
  return nullptr;
}

}  // namespace

namespace internal {

// Example: the text a, tab, b becomes "a\x09b" inside the quotes.
std::string QuoteTimeText(std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "\"";
  for (unsigned char byte : text) {
    if (byte < 0x20 || byte >= 0x80) {
      out += "\\x";
      out += kHex[byte >> 4];
      out += kHex[byte & 0xF];
      continue;
    }
    if (byte == '"' || byte == '\\') out += '\\';
    out += static_cast<char>(byte);
  }
  return out + "\"";
}

}  // namespace internal

std::string FormatRFC3339Nano(Time time) { return formatUTC(time, /*withFraction=*/true); }

std::string FormatRFC3339(Time time) { return formatUTC(time, /*withFraction=*/false); }

Result<Time> ParseRFC3339(std::string_view text) {
  using namespace std::chrono;
  Reader reader(text);
  std::optional<DateTimeParts> f = readDateTimeParts(reader);
  if (!f) return Fail(reader.Failure());
  long long nanos = reader.Fraction();
  std::optional<int> offset = readZone(reader);
  if (!offset) return Fail(reader.Failure());
  // Because ranges are checked after the whole text is read, trailing text wins over a bad field:
  // "2024-13-01T00:00:00Zx" reports the extra "x", not the month.
  if (!reader.Rest().empty())
    return Fail(Errorf("parsing time %s: extra text: %s", internal::QuoteTimeText(text),
                       internal::QuoteTimeText(reader.Rest())));
  if (const char* problem = outOfRangeField(*f)) {
    reader.OutOfRange(problem);
    return Fail(reader.Failure());
  }
  sys_days day{year{f->year} / month{static_cast<unsigned>(f->month)} /
               std::chrono::day{static_cast<unsigned>(f->day)}};
  long long seconds = static_cast<long long>(day.time_since_epoch().count()) * 86400 +
                      f->hour * 3600LL + f->minute * 60LL + f->second - *offset;
  // Nanosecond time points reach about 292 years either side of 1970.
  constexpr long long kMaxSeconds = INT64_MAX / 1000000000LL - 1;
  if (seconds < -kMaxSeconds || seconds > kMaxSeconds) {
    reader.OutOfRange("year outside the supported range");
    return Fail(reader.Failure());
  }
  return Time(duration_cast<Time::duration>(std::chrono::seconds(seconds) + nanoseconds(nanos)));
}

double UnixSeconds(Time time) {
  auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(time.time_since_epoch());
  // A double near 1.7e9 seconds resolves only about a quarter of a microsecond, so the last
  // nanosecond digits are lost.
  return static_cast<double>(nanos.count()) / 1e9;
}

std::int64_t UnixMilli(Time time) {
  // Flooring makes 1 ns before the epoch give -1 ms where a truncating cast would give 0.
  return std::chrono::floor<std::chrono::milliseconds>(time.time_since_epoch()).count();
}

std::int64_t UnixNano(Time time) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(time.time_since_epoch()).count();
}

}  // namespace base
