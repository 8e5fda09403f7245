/*
 * Tests the tracker that ties provider errors to prompts. Prompts are opened and closed by id at
 * millisecond times, stream-start events are bound to the prompts whose interval holds them, and
 * Matching returns the ids of prompts that have a bound stream with the error's key, started no
 * later than the error, and whose interval holds the error's time. The cases cover prompts that
 * hand over within one millisecond, each match rule on its own, and the pruning of closed
 * intervals.
 */
#include "velmorrow/internal/acpclient/provider_tracker.h"

#include <vector>

#include <gtest/gtest.h>

namespace velmorrow::internal::acpclient {
namespace {

// Builds an event with an empty message. The key defaults to the one most cases share, so passing
// another key makes a separate stream.
ProviderEvent event(std::string_view kind, std::int64_t atMS, std::string key = "stream-1") {
  return {.Kind = std::string(kind),
          .EmittedAtMS = atMS,
          .CorrelationKey = std::move(key),
          .SafeMessage = ""};
}

ProviderEvent started(std::int64_t atMS, std::string key = "stream-1") {
  return event(kPrimaryStreamStarted, atMS, std::move(key));
}

ProviderEvent failed(std::int64_t atMS, std::string key = "stream-1") {
  return event(kProviderError, atMS, std::move(key));
}

TEST(ProviderTrackerTest, APromptAfterAClosedOneNeverOverlapsIt) {
  providerTracker tracker;
  tracker.Open(1, 1000);
  tracker.Close(1, 1000);
  tracker.Open(2, 1000);  // Same millisecond: starts just after the first ended.
  tracker.Bind(started(1000));
  tracker.Bind(started(1001));
  // The start at 1000 is bound to prompt 1 alone. The error at 1000 comes before the start at 1001
  // bound to prompt 2, so only prompt 1 matches it.
  EXPECT_EQ(tracker.Matching(failed(1000)), std::vector<std::int64_t>{1});
  EXPECT_EQ(tracker.Matching(failed(1001)), std::vector<std::int64_t>{2});
}

TEST(ProviderTrackerTest, ErrorsMatchOnlyBoundStreamsInsideTheInterval) {
  struct Case {
    const char* name;
    std::vector<ProviderEvent> bound;
    ProviderEvent error;
    std::vector<std::int64_t> want;
  };
  // Prompt 1 ran from 100 to 200; prompt 2 runs from 300 on.
  const Case cases[] = {
      {"NeverBound", {}, failed(150), {}},
      {"BoundAndInside", {started(120)}, failed(150), {1}},
      {"OtherStream", {started(120, "stream-2")}, failed(150), {}},
      {"AfterThePromptEnded", {started(120)}, failed(250), {}},
      {"BeforeTheStreamStarted", {started(120)}, failed(110), {}},
      {"OpenPrompt", {started(310)}, failed(5000), {2}},
      {"StreamOutsideEveryPrompt", {started(250)}, failed(260), {}},
      {"EachPromptOnce", {started(120), started(130)}, failed(150), {1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets a fresh tracker, so no case's bindings carry into the next.
    providerTracker tracker;
    tracker.Open(1, 100);
    tracker.Close(1, 200);
    tracker.Open(2, 300);
    for (const ProviderEvent& start : c.bound) tracker.Bind(start);
    EXPECT_EQ(tracker.Matching(c.error), c.want);
  }
}

TEST(ProviderTrackerTest, PruningDiscardsTheOldestClosedIntervals) {
  providerTracker tracker;
  for (std::int64_t id = 1; id <= 128; ++id) {
    tracker.Open(id, id * 10);
    tracker.Close(id, id * 10 + 5);
    tracker.MarkDecided(id);
  }
  tracker.Bind(started(15));                   // Prompt 1 only.
  tracker.Bind(started(1285, "stream-last"));  // Prompt 128 only.
  EXPECT_EQ(tracker.IntervalCount(), 128u);
  tracker.Open(129, 2000);
  tracker.Close(129, 2005);  // 129 closed intervals: 65 go, oldest end first.
  // 129 - 65 = 64 intervals stay, ids 66 to 129.
  EXPECT_EQ(tracker.IntervalCount(), 64u);
  EXPECT_FALSE(tracker.HasInterval(65));
  EXPECT_TRUE(tracker.HasInterval(66));
  // A pruned prompt also loses its decided mark.
  EXPECT_FALSE(tracker.Decided(1));
  EXPECT_TRUE(tracker.Decided(128));
  // Prompt 1's interval is gone, so its stream matches nothing even though the error falls where
  // that interval was.
  EXPECT_TRUE(tracker.Matching(failed(15)).empty());
  EXPECT_EQ(tracker.Matching(failed(1285, "stream-last")), std::vector<std::int64_t>{128});
}

TEST(ProviderTrackerTest, OpenIntervalsSurvivePruning) {
  providerTracker tracker;
  // Only closed intervals are pruned: with 200 open, closing 201 makes it the one interval that
  // can go, and it goes.
  for (std::int64_t id = 1; id <= 200; ++id) tracker.Open(id, id);
  tracker.Open(201, 300);
  tracker.Close(201, 301);
  EXPECT_EQ(tracker.IntervalCount(), 200u);
  EXPECT_FALSE(tracker.HasInterval(201));
}

}  // namespace
}  // namespace velmorrow::internal::acpclient
