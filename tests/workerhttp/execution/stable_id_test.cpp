/*
 * Checks that stableID appends to its prefix the SHA-256 hex of its parts, each followed by a zero
 * byte. It also checks that randomHex128 yields 32 lowercase hex digits that differ between two
 * calls.
 */
#include "workerhttp/execution/stable_id.h"

#include <string>

#include <gtest/gtest.h>

#include "base/system/hash.h"

namespace {

TEST(StableIDTest, HashesEachPartFollowedByAZeroByte) {
  EXPECT_EQ(workerhttp::stableID("go-worker-delivery-", {"b1"}),
            "go-worker-delivery-" + base::SHA256Hex(std::string("b1\0", 3)));
  EXPECT_EQ(workerhttp::stableID("p-", {"a", "b"}),
            "p-" + base::SHA256Hex(std::string("a\0b\0", 4)));
  // The separators keep ("ab", "") apart from ("a", "b").
  EXPECT_NE(workerhttp::stableID("p-", {"ab", ""}), workerhttp::stableID("p-", {"a", "b"}));
}

TEST(StableIDTest, RandomHexIs32LowerCaseDigits) {
  auto first = workerhttp::randomHex128();
  auto second = workerhttp::randomHex128();
  // randomHex128 can fail, so both results are checked before they are read.
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->size(), 32u);
  EXPECT_EQ(first->find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_NE(*first, *second);
}

}  // namespace
