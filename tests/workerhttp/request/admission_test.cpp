/*
 * Checks how a request's worker ID is taken from its query values and JSON body, and how a backend
 * URL is normalized before being hashed. Each table row is labelled with SCOPED_TRACE, so a
 * failing row names itself.
 */
#include "workerhttp/request/admission.h"

#include <gtest/gtest.h>

#include "base/system/hash.h"

namespace workerhttp {
namespace {

TEST(RequestWorkerIDTest, Table) {
  using Query = std::optional<base::QueryValues>;
  struct Case {
    const char* name;
    Query query;
    std::string body;
    std::optional<std::string> want;  // nullopt: cannot be told; "": none named.
  };
  // Values are trimmed. A blank or missing body member falls back to the query. A repeated query
  // value gives nullopt even when both copies match. So do a body that disagrees with the query
  // and a body that is not an object with a string member.
  const Case cases[] = {
      {"Nothing", std::nullopt, "", ""},
      {"QueryOnly", base::QueryValues{{"worker_id", {" w1 "}}}, "", "w1"},
      {"QueryBlank", base::QueryValues{{"worker_id", {"  "}}}, "", ""},
      {"QueryTwice", base::QueryValues{{"worker_id", {"w1", "w1"}}}, "", std::nullopt},
      {"BodyOnly", std::nullopt, R"({"worker_id":"w2"})", "w2"},
      {"BodyBlankFallsBackToQuery", base::QueryValues{{"worker_id", {"w1"}}},
       R"({"worker_id":" "})", "w1"},
      {"BodyWithoutMember", base::QueryValues{{"worker_id", {"w1"}}}, R"({"x":1})", "w1"},
      {"BodyAgreesWithQuery", base::QueryValues{{"worker_id", {"w1"}}}, R"({"worker_id":"w1"})",
       "w1"},
      {"BodyDisagreesWithQuery", base::QueryValues{{"worker_id", {"w1"}}}, R"({"worker_id":"w2"})",
       std::nullopt},
      {"BodyMemberNotString", std::nullopt, R"({"worker_id":5})", std::nullopt},
      {"BodyNull", std::nullopt, "null", std::nullopt},
      {"BodyArray", std::nullopt, "[]", std::nullopt},
      {"BodyNotJSON", std::nullopt, "{", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(requestWorkerID(c.query, c.body), c.want);
  }
}

// Turns a parse failure into nullopt, which normalizedBackendURLHash maps to an empty hash, as the
// last check in Forms shows.
std::optional<base::URL> url(std::string_view text) {
  auto parsed = base::ParseURL(text);
  if (!parsed) return std::nullopt;
  return *parsed;
}

TEST(NormalizedBackendURLHashTest, SameBackendWrittenDifferently) {
  std::string want = base::SHA256Hex("https://example.com/api");
  EXPECT_EQ(normalizedBackendURLHash(url("HTTPS://EXAMPLE.com:443/api/")), want);
  EXPECT_EQ(normalizedBackendURLHash(url("https://example.com/api")), want);
  EXPECT_EQ(normalizedBackendURLHash(url("https://example.com/api///")), want);
}

TEST(NormalizedBackendURLHashTest, Forms) {
  struct Case {
    const char* name;
    const char* url;
    std::string normalized;  // Empty: no hash.
  };
  // A port is dropped only when it is its own scheme's default (80 on http, but not on https).
  // Other ports and IPv6 brackets are kept. User info, a query or a fragment give no hash at all.
  const Case cases[] = {
      {"HTTPDefaultPort", "http://h:80/", "http://h"},
      {"HTTPOtherPort", "http://h:8080/x", "http://h:8080/x"},
      {"HTTPSOn80KeepsPort", "https://h:80", "https://h:80"},
      {"IPv6", "http://[::1]:9000/a", "http://[::1]:9000/a"},
      {"UserInfo", "https://u:p@h/", ""},
      {"Query", "https://h/?a=1", ""},
      {"Fragment", "https://h/#f", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string want = c.normalized.empty() ? "" : base::SHA256Hex(c.normalized);
    EXPECT_EQ(normalizedBackendURLHash(url(c.url)), want);
  }
  EXPECT_EQ(normalizedBackendURLHash(std::nullopt), "");
}

}  // namespace
}  // namespace workerhttp
