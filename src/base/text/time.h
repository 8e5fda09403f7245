// Timestamps as the worker writes and reads them: RFC 3339 texts, Unix seconds as a
// double and Unix milliseconds. Times are system_clock time points (nanoseconds on
// Linux, so years 1678 to 2261).
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/result.h"

namespace base {

using Time = std::chrono::system_clock::time_point;

// "2024-04-05T19:34:38.123456789Z": UTC, up to nine fraction digits with trailing
// zeros dropped, no fraction at all for a whole second (Go's time.RFC3339Nano).
std::string FormatRFC3339Nano(Time time);

// "2024-04-05T19:34:38Z": UTC, the fraction cut off (not rounded).
std::string FormatRFC3339(Time time);

// Reads "YYYY-MM-DDTHH:MM:SS[.fraction](Z|+hh:mm|-hh:mm)" exactly: two-digit fields,
// an upper-case "T" and "Z", any offset from -23:59 to +23:59, a fraction of one or
// more digits (digits past the ninth are cut off). Leap seconds, a blank for "T",
// lower-case letters, missing zones and trailing text are refused, and so are
// times outside the representable years, with a "parsing time \"x\"..." failure.
Result<Time> ParseRFC3339(std::string_view text);

// Nanoseconds since the Unix epoch divided by 10^9, as a double.
double UnixSeconds(Time time);

// Whole milliseconds since the Unix epoch, rounded toward the past.
std::int64_t UnixMilli(Time time);
// Nanoseconds since the Unix epoch.
std::int64_t UnixNano(Time time);

}  // namespace base
