#include "workerhttp/identity/replacement_token.h"

#include <algorithm>
#include <optional>

#include "base/sprintf.h"
#include "workerhttp/identity/jwt.h"

namespace workerhttp {

const base::Error ErrReplacementTokenRefused = base::Sentinel("replacement account token refused");

namespace {

bool controlOrBlank(char c) {
  const auto byte = static_cast<unsigned char>(c);
  return byte <= 0x20 || byte == 0x7f;
}

// A replacement that dates itself must date itself in the future. One without any
// "exp" is taken only where the current token has none either: after it the worker
// would never renew again, so a token that can be renewed is not given up for it.
base::Error checkReplacementExpiry(std::string_view token, std::string_view current,
                                   base::Time now) {
  switch (jwtExpiryClaimOf(token)) {
    case jwtExpiryClaim::Unreadable:
      return base::Errorf("%w: its \"exp\" claim is not a time", ErrReplacementTokenRefused);
    case jwtExpiryClaim::Absent:
      if (!jwtExpiry(current)) return nullptr;
      return base::Errorf("%w: it has no \"exp\" claim while the current token has one",
                          ErrReplacementTokenRefused);
    case jwtExpiryClaim::Readable:
      break;
  }
  base::Time expiry = *jwtExpiry(token);
  if (expiry > now) return nullptr;
  return base::Errorf("%w: it expired at %s", ErrReplacementTokenRefused,
                      base::FormatRFC3339Nano(expiry));
}

}  // namespace

base::Error checkReplacementToken(std::string_view token, std::string_view current,
                                  base::Time now) {
  if (token.empty()) return base::Errorf("%w: it is empty", ErrReplacementTokenRefused);
  if (token.size() > kMaxAccountTokenBytes)
    return base::Errorf("%w: it is %d bytes, over %d", ErrReplacementTokenRefused, token.size(),
                        kMaxAccountTokenBytes);
  if (std::ranges::any_of(token, controlOrBlank))
    return base::Errorf("%w: it holds a control byte or a blank", ErrReplacementTokenRefused);
  return checkReplacementExpiry(token, current, now);
}

}  // namespace workerhttp
