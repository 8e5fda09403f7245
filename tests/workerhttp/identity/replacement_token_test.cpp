/*
 * Tests the expiry rule for replacement tokens. Each case builds a replacement token and a current
 * token from claim objects, then checks them with workerhttp::checkReplacementToken at one fixed
 * instant. A case expects either no error, or an ErrReplacementTokenRefused error whose full
 * message is a fixed prefix plus the case's reason.
 */
#include "workerhttp/identity/replacement_token.h"

#include <chrono>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/text/base64.h"

namespace {

using namespace std::chrono_literals;

// This is the fixed clock for every case, in whole seconds. The Future, Now and Past rows put
// "exp" one second either side of it, and an "exp" equal to now is refused.
constexpr std::int64_t kNowSeconds = 1'800'000'000;

// header.payload.signature with the claims as given.
std::string token(const nlohmann::json& claims) {
  // Only the middle segment carries the claims. The header and ".sig" never change, so these cases
  // exercise how claims are read, not how signatures are checked.
  return base::Base64Encode(R"({"alg":"none"})", base::Base64Variant::RawURL) + "." +
         base::Base64Encode(claims.dump(), base::Base64Variant::RawURL) + ".sig";
}

struct ExpiryCase {
  const char* name;
  nlohmann::json replacement;
  nlohmann::json current;
  const char* wantReason;  // Empty: accepted.
};

// This current token expires an hour after now. It is used by every row that varies only the
// replacement.
const nlohmann::json kCurrent = {{"exp", kNowSeconds + 3600}};

// Every "exp" that is present must be a time after now; a missing one may only replace
// a token that lacks one too.
TEST(ReplacementTokenTest, AnExpiryClaimMustBeAFutureTime) {
  // The current token's "exp" counts only when it can be read. An unreadable one such as "soon" is
  // treated like a missing one. An unreadable "exp" on the replacement is refused whatever the
  // current token holds.
  const ExpiryCase cases[] = {
      {"Future", {{"exp", kNowSeconds + 1}}, kCurrent, ""},
      {"Now", {{"exp", kNowSeconds}}, kCurrent, "it expired at 2027-01-15T08:00:00Z"},
      {"Past", {{"exp", kNowSeconds - 1}}, kCurrent, "it expired at 2027-01-15T07:59:59Z"},
      {"MinusOne", {{"exp", -1}}, kCurrent, "its \"exp\" claim is not a time"},
      {"Zero", {{"exp", 0}}, kCurrent, "its \"exp\" claim is not a time"},
      {"Text",
       {{"exp", std::to_string(kNowSeconds + 60)}},
       kCurrent,
       "its \"exp\" claim is not a time"},
      {"Null", {{"exp", nullptr}}, kCurrent, "its \"exp\" claim is not a time"},
      {"Object",
       {{"exp", {{"at", kNowSeconds + 60}}}},
       kCurrent,
       "its \"exp\" claim is not a time"},
      {"BeyondTimeRange", {{"exp", 1e300}}, kCurrent, "its \"exp\" claim is not a time"},
      {"MissingWhileCurrentHasOne",
       {{"sub", "u"}},
       kCurrent,
       "it has no \"exp\" claim while the current token has one"},
      {"MissingWhileCurrentHasNone", {{"sub", "u"}}, {{"sub", "u"}}, ""},
      {"MissingWhileCurrentIsUnreadable", {{"sub", "u"}}, {{"exp", "soon"}}, ""},
      {"UnreadableWhileCurrentHasNone",
       {{"exp", 0}},
       {{"sub", "u"}},
       "its \"exp\" claim is not a time"},
  };
  const base::Time now{std::chrono::seconds(kNowSeconds)};
  for (const ExpiryCase& c : cases) {
    SCOPED_TRACE(c.name);
    base::Error err =
        workerhttp::checkReplacementToken(token(c.replacement), token(c.current), now);
    // An empty reason means the pair must be accepted. Streaming the message prints the unexpected
    // refusal text if it is not.
    if (std::string(c.wantReason).empty()) {
      EXPECT_FALSE(err) << err.message();
      continue;
    }
    ASSERT_TRUE(err);
    // Both the error kind and the exact message text are checked.
    EXPECT_TRUE(base::Is(err, workerhttp::ErrReplacementTokenRefused));
    EXPECT_EQ(err.message(), std::string("replacement account token refused: ") + c.wantReason);
  }
}

}  // namespace
