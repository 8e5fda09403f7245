// The checks a replacement account token passes before it may replace the token in
// use: one that would fail at its first use must never push out a good one.
#pragma once

#include <cstddef>
#include <string_view>

#include "base/error.h"
#include "base/text/time.h"

namespace workerhttp {

// "replacement account token refused": the token can never be used, so it is not
// written and the current token stays. A token writer wraps it for a token it can
// never write (see TokenWriter).
extern const base::Error ErrReplacementTokenRefused;

// Account tokens are a few KiB at most; far larger ones fail in a request header.
inline constexpr std::size_t kMaxAccountTokenBytes = 64 * 1024;

// Nil when the token may replace the current one; otherwise ErrReplacementTokenRefused
// wrapped with the reason: empty, longer than kMaxAccountTokenBytes, holding a control
// byte or a blank (it goes into a header line as it stands), an "exp" claim that is
// not a time after now (zero, negative, text, null or out of range included), or no
// "exp" claim while the current token has a readable one (the worker could never
// renew it). A token without "exp" replacing one without passes. Neither token ever
// appears in the failure.
base::Error checkReplacementToken(std::string_view token, std::string_view current, base::Time now);

}  // namespace workerhttp
