/*
 * Decodes a token's payload claims without checking any signature. From them it derives an expiry
 * time, a three-way classification of the "exp" claim, and a polling credential's worker id. All
 * three readers go through unverifiedJWTClaims, so a token it cannot parse counts as having no
 * claims at all.
 */
#include "workerhttp/identity/jwt.h"

#include <chrono>
#include <cmath>
#include <cstdint>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/json/reader.h"
#include "base/text/base64.h"
#include "base/text/strings.h"

namespace workerhttp {
namespace {

// Whole seconds beyond which a system_clock time point (nanoseconds since 1970)
// would overflow; an "exp" past it is treated as unreadable rather than wrapped.
constexpr double kMaxExpirySeconds = 9.2e9;

// Empty pieces are kept, so the caller's count sees every dot. For example, "a..b" gives three
// pieces with an empty middle, "x.y.z.w" gives four, and "" gives one.
std::vector<std::string_view> splitDots(std::string_view text) {
  std::vector<std::string_view> pieces;
  while (true) {
    std::size_t dot = text.find('.');
    pieces.push_back(text.substr(0, dot));
    if (dot == std::string_view::npos) return pieces;
    text.remove_prefix(dot + 1);
  }
}

std::optional<base::Time> expiryOf(const nlohmann::json& exp) {
  if (!exp.is_number()) return std::nullopt;
  double seconds = exp.get<double>();
  // The negated comparison also refuses NaN. Fractions are dropped toward zero, so an exp of 12.7
  // becomes 12 seconds after the epoch.
  if (!(seconds > 0) || seconds >= kMaxExpirySeconds) return std::nullopt;
  return base::Time(std::chrono::seconds(static_cast<std::int64_t>(std::trunc(seconds))));
}

}  // namespace

std::optional<nlohmann::json> unverifiedJWTClaims(std::string_view token) {
  std::vector<std::string_view> pieces = splitDots(base::TrimSpace(token));
  if (pieces.size() != 3) return std::nullopt;
  auto payload = base::Base64Decode(pieces[1], base::Base64Variant::RawURL);
  if (!payload) return std::nullopt;
  auto claims = base::json::Parse(*payload);
  // Arrays and scalar payloads are refused here, so every caller can use find on the claims
  // without checking their type first.
  if (!claims || !claims->is_object()) return std::nullopt;
  return std::move(*claims);
}

std::optional<base::Time> jwtExpiry(std::string_view token) {
  std::optional<nlohmann::json> claims = unverifiedJWTClaims(token);
  if (!claims) return std::nullopt;
  auto exp = claims->find("exp");
  if (exp == claims->end()) return std::nullopt;
  return expiryOf(*exp);
}

jwtExpiryClaim jwtExpiryClaimOf(std::string_view token) {
  std::optional<nlohmann::json> claims = unverifiedJWTClaims(token);
  if (!claims) return jwtExpiryClaim::Absent;
  auto exp = claims->find("exp");
  if (exp == claims->end()) return jwtExpiryClaim::Absent;
  // This uses the same expiryOf as jwtExpiry, so Readable holds exactly when jwtExpiry returns a
  // time for the same token.
  return expiryOf(*exp) ? jwtExpiryClaim::Readable : jwtExpiryClaim::Unreadable;
}

std::string workerIDFromCredential(std::string_view credential) {
  std::optional<nlohmann::json> claims = unverifiedJWTClaims(credential);
  if (!claims) return "";
  // Only a text can format as "worker_poll"; any other JSON value formats otherwise.
  auto type = claims->find("token_type");
  if (type == claims->end() || !type->is_string()) return "";
  // Surrounding spaces are accepted, so " worker_poll " matches. The comparison is case-sensitive,
  // so "Worker_Poll" does not.
  if (base::TrimSpace(type->get_ref<const std::string&>()) != "worker_poll") return "";
  auto wid = claims->find("wid");
  if (wid == claims->end() || !wid->is_string()) return "";
  // A wid made only of spaces comes back empty, which is the same result as an absent wid.
  return std::string(base::TrimSpace(wid->get_ref<const std::string&>()));
}

}  // namespace workerhttp
