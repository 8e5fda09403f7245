/*
 * Table tests for reading JWT claims without verifying them. Each case builds a token from base64
 * pieces and checks three readers side by side: whether the claims parse, what expiry comes out,
 * and which worker ID a worker_poll token yields. The cases fix the accepted shape: exactly three
 * dot-separated pieces, unpadded URL-safe base64, and a JSON object payload with nothing after it.
 * They also show exp and wid falling back to unknown or empty, while the claims still read.
 */
#include "workerhttp/identity/jwt.h"

#include <chrono>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/text/base64.h"

namespace {

// Encodes one token piece. The RawURL default is the unpadded URL-safe form the readers accept;
// rows pass another variant to build payloads that must be refused.
std::string piece(std::string_view text,
                  base::Base64Variant variant = base::Base64Variant::RawURL) {
  return base::Base64Encode(text, variant);
}

// header.payload.signature with the payload text as given.
std::string token(std::string_view payload) {
  // The signature piece is a fixed placeholder, and rows using it still read their claims, so
  // nothing here checks it.
  return piece(R"({"alg":"none"})") + "." + piece(payload) + ".sig";
}

// One row of the reader table: what all three readers must return for the same token.
struct ReaderCase {
  const char* name;
  std::string token;
  bool claimsRead;
  std::optional<std::int64_t> expiry;  // Unix seconds; nullopt: unknown.
  // Expected worker ID, empty when the token is not a worker_poll token or its wid is not usable
  // text.
  const char* workerID;
};

std::vector<ReaderCase> readerCases() {
  // Shared worker_poll payload. Its wid has blanks around it, so every row that reads it also
  // checks trimming to w-1.
  const std::string poll = R"({"token_type":"worker_poll","wid":" w-1 ","exp":1712345678})";
  // Worked values: 1712345678.9 gives 1712345678 (the fraction is dropped), 1.7e9 gives
  // 1700000000, and 1e300 lies outside the time range and turns unknown. A trailing blank in
  // token_type is still accepted, but Worker_Poll in another case is not.
  return {
      {"ThreePiecesRead", token(poll), true, 1712345678, "w-1"},
      {"SurroundingBlanksTrimmed", "  " + token(poll) + "\n", true, 1712345678, "w-1"},
      {"PaddedPayloadRefused",
       piece("{}") + "." + piece(R"({"exp":17})", base::Base64Variant::URL) + ".s", false,
       std::nullopt, ""},
      {"StandardAlphabetRefused",
       "h." + piece("{\"exp\":1,\"x\":\"\xfb\xff\"}", base::Base64Variant::RawStandard) + ".s",
       false, std::nullopt, ""},
      {"TwoPiecesRefused", piece("{}") + "." + piece(poll), false, std::nullopt, ""},
      {"FourPiecesRefused", token(poll) + ".more", false, std::nullopt, ""},
      {"EmptySignatureStillThreePieces", piece("{}") + "." + piece(poll) + ".", true, 1712345678,
       "w-1"},
      {"JSONNullNotRead", token("null"), false, std::nullopt, ""},
      {"ArrayNotRead", token("[1]"), false, std::nullopt, ""},
      {"TrailingDataNotRead", token(R"({"exp":5} {})"), false, std::nullopt, ""},
      {"ExpAsStringUnknown", token(R"({"exp":"1712345678"})"), true, std::nullopt, ""},
      {"ExpZeroUnknown", token(R"({"exp":0})"), true, std::nullopt, ""},
      {"ExpNegativeUnknown", token(R"({"exp":-5})"), true, std::nullopt, ""},
      {"ExpFractionTruncated", token(R"({"exp":1712345678.9})"), true, 1712345678, ""},
      {"ExpExponentForm", token(R"({"exp":1.7e9})"), true, 1700000000, ""},
      {"ExpBeyondTimeRangeUnknown", token(R"({"exp":1e300})"), true, std::nullopt, ""},
      {"MissingExpUnknown", token(R"({"sub":"u"})"), true, std::nullopt, ""},
      {"TokenTypeWithTrailingBlank", token(R"({"token_type":"worker_poll ","wid":"w-2"})"), true,
       std::nullopt, "w-2"},
      {"TokenTypeOtherCase", token(R"({"token_type":"Worker_Poll","wid":"w-2"})"), true,
       std::nullopt, ""},
      {"TokenTypeMissing", token(R"({"wid":"w-2"})"), true, std::nullopt, ""},
      {"TokenTypeNumber", token(R"({"token_type":7,"wid":"w-2"})"), true, std::nullopt, ""},
      {"NumericWidEmpty", token(R"({"token_type":"worker_poll","wid":42})"), true, std::nullopt,
       ""},
      {"BlankWidEmpty", token(R"({"token_type":"worker_poll","wid":"  "})"), true, std::nullopt,
       ""},
      {"EmptyToken", "", false, std::nullopt, ""},
      {"NotBase64", "a.%%%.c", false, std::nullopt, ""},
  };
}

// ASSERT_EQ stops the whole test, not just the row, when expiry presence differs, so the
// dereference below runs only when both sides hold a value.
TEST(UnverifiedTokenTest, ReadsClaimsExpiryAndWorkerID) {
  for (const ReaderCase& c : readerCases()) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(workerhttp::unverifiedJWTClaims(c.token).has_value(), c.claimsRead);
    std::optional<base::Time> expiry = workerhttp::jwtExpiry(c.token);
    ASSERT_EQ(expiry.has_value(), c.expiry.has_value());
    if (c.expiry) {
      // Expiry is compared as whole seconds since the epoch.
      EXPECT_EQ(expiry->time_since_epoch(), std::chrono::seconds(*c.expiry));
    }
    EXPECT_EQ(workerhttp::workerIDFromCredential(c.token), c.workerID);
  }
}

// Nested arrays, objects and nulls survive intact. The default nlohmann object keeps keys sorted,
// and these already are, so the compact dump equals the input text.
TEST(UnverifiedTokenTest, ClaimsKeepEveryMember) {
  auto claims = workerhttp::unverifiedJWTClaims(token(R"({"a":[1,2],"b":{"c":null}})"));
  ASSERT_TRUE(claims.has_value());
  EXPECT_EQ(claims->dump(), R"({"a":[1,2],"b":{"c":null}})");
}

}  // namespace
