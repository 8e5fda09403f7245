// Number texts in Go's default float form, the one `%v` prints and the one the
// MCP history and API tools send (one million as "1e+06"). The JSON writer has its
// own, different form.
#pragma once

#include <string>

namespace base {

// Go's strconv.FormatFloat(number, 'g', -1, 64): the shortest digits that read back
// to the same double, in plain form when the decimal exponent is from -4 to 5
// (3 for 3.0, 100000 for 1e5, 0.0001) and otherwise as mantissa, "e", sign and at
// least two exponent digits (1e+06, 1.5e-05, 1.7976931348623157e+308). Negative
// zero is "-0"; the non-finite values are "NaN", "+Inf" and "-Inf".
std::string FormatFloat(double number);

}  // namespace base
