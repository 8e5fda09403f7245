/*
 * Checks that a SentinelPrefix makes errors that read "prefix: text", that Is finds them through
 * Wrap, and that two sentinels with equal text are still distinct.
 */
#include "base/sentinel.h"

#include <gtest/gtest.h>

namespace {

TEST(SentinelPrefixTest, EachSentinelReadsThePrefixThenItsTextAndIsAFailureOfItsOwn) {
  constexpr base::SentinelPrefix kJournal{"journal"};
  base::Error locked = kJournal("locked");
  base::Error again = kJournal("locked");
  EXPECT_EQ(locked.message(), "journal: locked");
  EXPECT_TRUE(base::Is(base::Wrap(locked, "open"), locked));
  EXPECT_FALSE(base::Is(locked, again)) << "each sentinel is recognised by identity alone";
}

}  // namespace
