/*
 * Tests replayCache, which maps a request ID to a cachedResponse and keeps a fixed number of them.
 * When full it evicts the ID that was stored first, and storing an ID again replaces its entry
 * without changing its age.
 */
#include "workercontrol/replay_cache.h"

#include <string>

#include <gtest/gtest.h>

namespace {

// Both members are derived from the text, so entries built from different texts never compare
// equal.
workercontrol::cachedResponse entry(const std::string& text) { return {"fp-" + text, text}; }

TEST(ReplayCacheTest, FindsWhatWasStored) {
  workercontrol::replayCache cache(4);
  EXPECT_FALSE(cache.find("a"));
  cache.store("a", entry("one"));
  EXPECT_EQ(cache.find("a"), entry("one"));
}

// With capacity 3, the fourth store evicts "a", the first one stored, and the size stays at 3.
TEST(ReplayCacheTest, AFullCacheEvictsItsOldestEntry) {
  workercontrol::replayCache cache(3);
  for (const char* id : {"a", "b", "c", "d"}) cache.store(id, entry(id));
  EXPECT_EQ(cache.size(), 3u);
  EXPECT_FALSE(cache.find("a"));
  for (const char* id : {"b", "c", "d"}) EXPECT_EQ(cache.find(id), entry(id)) << id;
}

TEST(ReplayCacheTest, StoringAnIDAgainReplacesItsEntryWithoutEvicting) {
  workercontrol::replayCache cache(2);
  cache.store("a", entry("one"));
  cache.store("b", entry("two"));
  // This replaces the entry in place. Size stays 2, and "a" keeps its place as the oldest.
  cache.store("a", entry("three"));
  EXPECT_EQ(cache.size(), 2u);
  EXPECT_EQ(cache.find("a"), entry("three"));
  EXPECT_EQ(cache.find("b"), entry("two"));
  cache.store("c", entry("four"));
  EXPECT_FALSE(cache.find("a"));  // Still the oldest by first storage.
}

}  // namespace
