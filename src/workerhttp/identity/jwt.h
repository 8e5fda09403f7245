// Reading the claims of a token without verifying it: the account token's expiry
// and the polling credential's expiry and worker id. Nothing here trusts a claim
// for authorisation; the worker only uses them to plan renewals and locks.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "base/text/time.h"

namespace workerhttp {

// The token's payload claims: the text is trimmed and split at every "."; exactly
// three pieces are required, the middle one unpadded URL-safe base64 of a JSON
// object. Anything else (a padded payload, a JSON null or non-object, trailing
// data) gives nullopt. No signature, header or algorithm is looked at.
std::optional<nlohmann::json> unverifiedJWTClaims(std::string_view token);

// The "exp" claim as a UTC time: it must be a JSON number greater than 0 (truncated
// to whole seconds) within the representable years. Otherwise, or for an unread
// token, the expiry is unknown (nullopt).
std::optional<base::Time> jwtExpiry(std::string_view token);

// What a token says about its expiry, for a check that must tell a token without an
// "exp" claim from one whose claim is unusable.
enum class jwtExpiryClaim {
  Absent,      // An unread token, or claims without "exp".
  Unreadable,  // "exp" present but not a number jwtExpiry reads (0, negative, text, null, huge).
  Readable,    // jwtExpiry gives the time.
};
jwtExpiryClaim jwtExpiryClaimOf(std::string_view token);

// The worker id a polling credential was issued to: "wid" trimmed, when it is a
// JSON string and the trimmed "token_type" is exactly "worker_poll". Empty in every
// other case.
std::string workerIDFromCredential(std::string_view credential);

}  // namespace workerhttp
