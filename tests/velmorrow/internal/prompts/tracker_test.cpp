/*
 * Exercises the prompt tracker with string answers. A prompt gets its request ID from the
 * tracker's NextID, is bound to an owner by address, and is awaited through Wait. Wait reports
 * either an answer, whose Result holds a value or an error, or the client's end through the ended
 * signal, or neither when its context ends. Fail and the Take family empty the tracker's waiting
 * list. Closing hands out contexts that end together when closing begins.
 */
#include "velmorrow/internal/prompts/tracker.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "base/concurrency/context.h"
#include "base/concurrency/signal.h"
#include "base/error.h"

namespace {

namespace prompts = velmorrow::internal::prompts;

using textPrompt = prompts::Prompt<std::string>;

// The address of owner is the identity a prompt belongs to, and ended is the client's end signal
// that each Wait is given.
struct trackerFixture {
  int owner = 0;
  prompts::Tracker<textPrompt> tracker;
  base::Signal ended;

  // NextID is drawn before Add, so prompts are numbered in creation order starting at 1, as the
  // first test checks.
  std::shared_ptr<textPrompt> add() {
    auto prompt = std::make_shared<textPrompt>(&owner, tracker.NextID());
    tracker.Add(prompt);
    return prompt;
  }
};

TEST(PromptTrackerTest, AnsweredPromptGetsItsOneAnswerOnceAndOnlyItsOwnerMayClaimIt) {
  trackerFixture f;
  std::shared_ptr<textPrompt> first = f.add();
  std::shared_ptr<textPrompt> second = f.add();
  EXPECT_EQ(first->RequestID(), 1);
  EXPECT_EQ(second->RequestID(), 2);
  int stranger = 0;
  EXPECT_FALSE(first->BelongsTo(&stranger));
  EXPECT_TRUE(first->BelongsTo(&f.owner));
  // Claim succeeds only the first time; a second claim on the same prompt returns false.
  EXPECT_TRUE(first->Claim());
  EXPECT_FALSE(first->Claim()) << "a prompt is awaited once";

  // Deliver runs on another thread while Wait blocks. waited.answer is an optional around a
  // Result, hence the two checks and the double dereference.
  std::thread answerer([&] { first->Deliver(std::string("done")); });
  textPrompt::Waited waited = first->Wait(base::Context::Background(), f.ended);
  answerer.join();
  ASSERT_TRUE(waited.answer);
  ASSERT_TRUE(*waited.answer);
  EXPECT_EQ(**waited.answer, "done");

  // An answer delivered before any Wait is kept, so the later Wait returns it at once.
  second->Deliver(std::string("first"));
  second->Deliver(std::string("second"));  // Dropped: the first answer stays.
  waited = second->Wait(base::Context::Background(), f.ended);
  ASSERT_TRUE(waited.answer && *waited.answer);
  EXPECT_EQ(**waited.answer, "first");
}

TEST(PromptTrackerTest, FailAnswersEveryWaitingPromptWithTheFirstFailureAndEmptiesTheList) {
  trackerFixture f;
  std::shared_ptr<textPrompt> first = f.add();
  std::shared_ptr<textPrompt> second = f.add();
  base::Error closed = base::New("closed");
  // A null failure is ignored, and only the first non-null failure is kept: "later" does not
  // replace "closed".
  f.tracker.Fail(nullptr);
  EXPECT_FALSE(f.tracker.Failure()) << "a null failure records nothing";
  f.tracker.Fail(closed);
  f.tracker.Fail(base::New("later"));
  EXPECT_EQ(f.tracker.Failure(), closed);
  EXPECT_TRUE(f.tracker.Waiting().empty());
  // The prompts were failed, not dropped: each Wait still returns, with the recorded error as its
  // answer.
  for (const auto& prompt : {first, second}) {
    textPrompt::Waited waited = prompt->Wait(base::Context::Background(), f.ended);
    ASSERT_TRUE(waited.answer);
    EXPECT_EQ(waited.answer->error(), closed);
  }
}

TEST(PromptTrackerTest, TakeRemovesTheAcceptedPromptsInOrderAndLeavesTheRest) {
  trackerFixture f;
  std::vector<std::shared_ptr<textPrompt>> added = {f.add(), f.add(), f.add(), f.add()};
  // The odd request IDs are 1 and 3, that is added[0] and added[2].
  auto odd = [](const auto& prompt) { return prompt->RequestID() % 2 == 1; };
  std::vector<std::shared_ptr<textPrompt>> taken = f.tracker.Take(odd);
  EXPECT_EQ(taken, (std::vector{added[0], added[2]}));
  EXPECT_EQ(f.tracker.Waiting(), (std::vector{added[1], added[3]}));
  // Find looks prompts up by request ID; ID 3 was taken, so it gives null.
  EXPECT_EQ(f.tracker.Find(4), added[3]);
  EXPECT_EQ(f.tracker.Find(3), nullptr);
  // After added[1] is removed, TakeAll has only added[3] left to return.
  f.tracker.Remove(added[1]);
  EXPECT_EQ(f.tracker.TakeAll(), (std::vector{added[3]}));
  EXPECT_TRUE(f.tracker.Waiting().empty());
}

TEST(PromptTrackerTest, TakeOldestTakesFromTheFrontAndNoMoreThanWait) {
  trackerFixture f;
  std::vector<std::shared_ptr<textPrompt>> added = {f.add(), f.add(), f.add()};
  // A count of 0 takes nothing, and a count of 5 takes only the one prompt still left.
  EXPECT_TRUE(f.tracker.TakeOldest(0).empty());
  EXPECT_EQ(f.tracker.TakeOldest(2), (std::vector{added[0], added[1]}));
  EXPECT_EQ(f.tracker.TakeOldest(5), (std::vector{added[2]}));
  EXPECT_TRUE(f.tracker.TakeOldest(1).empty());
}

TEST(PromptTrackerTest, WaitersAreReleasedByTheClientsEndAndGiveUpWhenTheirContextEnds) {
  trackerFixture f;
  std::shared_ptr<textPrompt> released = f.add();
  std::thread ender([&] { f.ended.Fire(); });
  textPrompt::Waited waited = released->Wait(base::Context::Background(), f.ended);
  ender.join();
  EXPECT_FALSE(waited.answer);
  EXPECT_TRUE(waited.ended);

  base::Signal never;
  std::shared_ptr<textPrompt> abandoned = f.add();
  // Cancelling the context ends the Wait with no answer and ended false, which sets it apart from
  // the client's end.
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  std::thread canceller([cancel = cancel] { cancel(); });
  waited = abandoned->Wait(ctx, never);
  canceller.join();
  EXPECT_FALSE(waited.answer);
  EXPECT_FALSE(waited.ended);

  // The cancelled context is passed again, yet the delivered answer wins over it.
  abandoned->Deliver(std::string("late"));
  waited = abandoned->Wait(ctx, never);
  ASSERT_TRUE(waited.answer && *waited.answer) << "an answer that raced the end still counts";
  EXPECT_EQ(**waited.answer, "late");
}

// Bind derives a context from the parent that ends once Begin runs, and leaves the parent itself
// running.
TEST(PromptTrackerTest, ClosingEndsEveryBoundContextButNotItsParent) {
  prompts::Closing closing;
  EXPECT_FALSE(closing.Begun());
  auto [parent, cancelParent] = base::WithCancel(base::Context::Background());
  prompts::Bound bound = closing.Bind(parent);
  EXPECT_FALSE(bound.Context().Err());
  std::thread closer([&] { closing.Begin(); });
  bound.Context().Done().Wait();
  closer.join();
  EXPECT_TRUE(closing.Begun());
  EXPECT_FALSE(parent.Err());

  prompts::Bound cut = closing.Bind(parent);
  EXPECT_TRUE(cut.Context().Err()) << "a context bound after closing began ends at once";
  cancelParent();
}

}  // namespace
