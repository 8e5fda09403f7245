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

}  // namespace

base::Error checkReplacementToken(std::string_view token, base::Time now) {
  if (token.empty()) return base::Errorf("%w: it is empty", ErrReplacementTokenRefused);
  if (token.size() > kMaxAccountTokenBytes)
    return base::Errorf("%w: it is %d bytes, over %d", ErrReplacementTokenRefused, token.size(),
                        kMaxAccountTokenBytes);
  if (std::ranges::any_of(token, controlOrBlank))
    return base::Errorf("%w: it holds a control byte or a blank", ErrReplacementTokenRefused);
  if (std::optional<base::Time> expiry = jwtExpiry(token); expiry && *expiry <= now)
    return base::Errorf("%w: it expired at %s", ErrReplacementTokenRefused,
                        base::FormatRFC3339Nano(*expiry));
  return nullptr;
}

}  // namespace workerhttp
