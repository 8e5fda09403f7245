/*
 * Builds each typed ACP failure (an RPC error, a session ID mismatch, a provider error) as a
 * base::Error, then checks its message text and that base::Is matches it to its sentinel error.
 */
#include "velmorrow/internal/acpclient/errors.h"

#include <memory>

#include <gtest/gtest.h>

namespace velmorrow::internal::acpclient {
namespace {

base::Error rpcError() {
  auto detail = std::make_shared<RPCError>();
  detail->Method = "session/new";
  detail->Code = -32000;
  detail->Message = "Auth";
  return base::Error(detail);
}

base::Error mismatch() {
  auto detail = std::make_shared<SessionMismatchError>();
  detail->Expected = "a";
  // The received ID holds a quote, so the case checks that it is escaped in the message: b"c reads
  // as "b\"c".
  detail->Received = "b\"c";
  return base::Error(detail);
}

base::Error providerError(std::string message) {
  auto detail = std::make_shared<ProviderError>();
  detail->Message = std::move(message);
  return base::Error(detail);
}

TEST(ACPErrorsTest, TypedFailuresReadAndUnwrapToTheirSentinels) {
  struct Case {
    const char* name;
    base::Error err;
    const base::Error& sentinel;
    const char* want;
  };
  // The last case shows that an empty provider message leaves just the sentinel's text, with no
  // trailing colon.
  const Case cases[] = {
      {"RPC", rpcError(), ErrRequestFailed, "acp: request failed: session/new: code -32000: Auth"},
      {"Mismatch", mismatch(), ErrSessionMismatch,
       R"(acp: session ID mismatch: expected "a", received "b\"c")"},
      {"Provider", providerError("AI_APICallError: Provider rate limit reached"),
       ErrProviderRequestFailed,
       "acp: provider request failed: AI_APICallError: Provider rate limit reached"},
      {"ProviderWithoutMessage", providerError(""), ErrProviderRequestFailed,
       "acp: provider request failed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.err.message(), c.want);
    // A match here comes from the typed detail, not from comparing message text.
    EXPECT_TRUE(base::Is(c.err, c.sentinel));
  }
}

}  // namespace
}  // namespace velmorrow::internal::acpclient
