/*
 * Checks that the two contract sentinel errors keep their exact messages and stay recognisable to
 * base::Is through wrapping and joining.
 */
#include "workercore/errors.h"

#include <gtest/gtest.h>

#include "base/sprintf.h"

namespace workercore {
namespace {

TEST(ContractErrorsTest, KeepTheirTextsAndIdentityThroughWrapping) {
  struct Case {
    const char* name;
    const base::Error& err;
    const char* text;
  };
  const Case cases[] = {
      {"AgentSetupRejected", ErrAgentSetupRejected, "agent setup rejected before native start"},
      {"BoundaryInputsAwaitingDelivery", ErrBoundaryInputsAwaitingDelivery,
       "boundary inputs awaiting execution delivery"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.err.message(), c.text);
    base::Error wrapped = base::Errorf("open codex: %w", c.err);
    EXPECT_TRUE(base::Is(wrapped, c.err));
    EXPECT_TRUE(base::Is(base::Join(base::New("other"), c.err), c.err));
  }
  // Is compares identity, not text, so neither the other sentinel nor a fresh error with the same
  // message matches.
  EXPECT_FALSE(base::Is(ErrAgentSetupRejected, ErrBoundaryInputsAwaitingDelivery));
  EXPECT_FALSE(
      base::Is(base::New("agent setup rejected before native start"), ErrAgentSetupRejected));
}

}  // namespace
}  // namespace workercore
