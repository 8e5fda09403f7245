// Percent-encoding of URL path segments and form-encoded queries, as the backend
// routes and the MCP tools build them.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace base {

// Query parameters: each name with its values in order. Names iterate in ascending
// byte order, which is the order EncodeQuery writes them in.
using QueryValues = std::map<std::string, std::vector<std::string>>;

// Go's url.PathEscape: letters, digits, "-", "_", ".", "~", "$", "&", "+", ":", "="
// and "@" stay; every other byte (including "/", ";", ",", "?", "%" and the blank)
// becomes "%" and two upper-case hexadecimal digits. Never fails; "" stays "".
std::string PathEscape(std::string_view segment);

// PathEscape for an identifier placed in a request path as one segment. A segment
// that is empty, "." or ".." would change which route the path names once the
// path is cleaned, so it is refused with "invalid URL path segment \"..\"".
Result<std::string> EscapePathSegment(std::string_view segment);

// Go's url.QueryEscape: letters, digits, "-", "_", ".", "~" stay, the blank
// becomes "+", every other byte "%XX".
std::string QueryEscape(std::string_view text);

// Decoding of "%XX" (hexadecimal, either case); QueryUnescape also turns "+" into a
// blank. A "%" without two hexadecimal digits after it gives
// "invalid URL escape \"%zz\"".
Result<std::string> PathUnescape(std::string_view text);
Result<std::string> QueryUnescape(std::string_view text);

// Go's url.Values.Encode: "name=value" pairs joined by "&", names in ascending byte
// order and each name's values in their order, both query-escaped. A name without
// values writes nothing; no values at all give "".
std::string EncodeQuery(const QueryValues& values);

// Go's url.ParseQuery: pairs split at "&", then at the first "=", both unescaped;
// empty pairs skipped. A pair holding ";" gives "invalid semicolon separator in
// query"; a bad escape fails as QueryUnescape does. The first failure is returned.
Result<QueryValues> ParseQuery(std::string_view query);

// ParseQuery that skips the pairs it cannot read (Go's URL.Query).
QueryValues ParseQueryLenient(std::string_view query);

}  // namespace base
