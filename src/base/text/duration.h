// Durations written and read the way the flags, usage texts and log messages show
// them: "3m0s", "1.5s", "250ms", "2µs".
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "base/result.h"

namespace base {

// Go's time.Duration.String: "0s" for zero; below one second a single unit ("ns",
// "µs" with the micro sign U+00B5, "ms") with up to the needed fraction digits
// ("1.5ms"); from one second on hours, minutes and seconds with the leading zero
// units left out ("1h2m3.5s", "3m0s", "1h0m0s"). Negative durations start with "-".
std::string FormatDuration(std::chrono::nanoseconds duration);

// Go's time.ParseDuration: an optional sign, then one or more decimal numbers (a
// fraction allowed) each followed by a unit: "ns", "us", "µs" (U+00B5 or U+03BC),
// "ms", "s", "m", "h"; or a bare "0". Whole nanoseconds are kept (fractions are cut
// toward zero). Failures read "time: invalid duration \"x\"", "time: missing unit
// in duration \"x\"" or "time: unknown unit \"u\" in duration \"x\"", also for
// values beyond about 292 years.
Result<std::chrono::nanoseconds> ParseDuration(std::string_view text);

}  // namespace base
