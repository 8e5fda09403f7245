// What the soak reads of a fake agent's own record: whether a turn of it was under way at
// a moment (what a stop then has to interrupt), and whether it took a prompt whole (the
// soak's prompts may hold one another, or be empty).
#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "soak/agent_record.h"

namespace {

using namespace std::chrono_literals;

// Fixed instants: the stop one hour after the epoch, with one second on either side. This lets a
// case place an entry before or after the stop.
const base::Time kStop = base::Time(std::chrono::hours(1));
const base::Time kBefore = kStop - 1s;
const base::Time kAfter = kStop + 1s;

// An agent output line (not read) that was sent; it defaults to a second before the stop.
soak::AgentEntry emitted(std::string text, base::Time at = kBefore) {
  return {.Read = false, .Text = std::move(text), .At = at, .Sent = true};
}
// An agent input line that was sent; it defaults to a second before the stop.
soak::AgentEntry read(std::string text, base::Time at = kBefore) {
  return {.Read = true, .Text = std::move(text), .At = at, .Sent = true};
}

struct UnderWayCase {
  const char* name;
  const char* program;
  // Appended after the command-line entry that the test always puts first.
  std::vector<soak::AgentEntry> entries;  // After its command line.
  std::vector<soak::AgentTurnRecord> turns;
  bool underWay;
};

class TurnUnderWayTest : public testing::TestWithParam<UnderWayCase> {};

TEST_P(TurnUnderWayTest, ATurnRunsFromThePromptItTookToTheEndTheAgentGaveIt) {
  // Every case starts from a command line read two seconds before the stop, then adds the row's
  // entries and recorded turns.
  soak::AgentRecord agent{.PID = 1,
                          .Session = "s1",
                          .Program = GetParam().program,
                          .StartIndex = 0,
                          .Entries = {read(R"(["agent","s1 prompt"])", kBefore - 1s)},
                          .Turns = GetParam().turns};
  for (const soak::AgentEntry& entry : GetParam().entries) agent.Entries.push_back(entry);
  EXPECT_EQ(soak::TurnUnderWay(agent, kStop), GetParam().underWay);
}

const std::string kTurnStart = R"({"method":"turn/start","params":{"input":[{"text":"p"}]}})";
const std::string kCompleted = R"({"method": "turn/completed", "params": {}})";
const std::string kPrompt = R"({"method":"session/prompt","params":{"prompt":[]}})";
const std::string kUserFrame = R"({"type":"user","message":{"content":"s1 prompt"}})";

// By these rows, a codex turn begun by `turn/start` is under way until a `turn/completed` emitted
// before the stop. An ACP prompt ends with its result, and a claude user frame ends with a
// recorded turn. Cursor runs from `SessionStart`, or from a typed prompt, until `hook Stop`.
const UnderWayCase kUnderWayCases[] = {
    {"CodexIdle", "FAKE_CODEX", {}, {}, false},
    {"CodexTurnBegun", "FAKE_CODEX", {read(kTurnStart)}, {}, true},
    {"CodexTurnCompleted", "FAKE_CODEX", {read(kTurnStart), emitted(kCompleted)}, {}, false},
    {"CodexCompletedOnlyAfter",
     "FAKE_CODEX",
     {read(kTurnStart), emitted(kCompleted, kAfter)},
     {},
     true},
    {"CodexBegunOnlyAfter", "FAKE_CODEX", {read(kTurnStart, kAfter)}, {}, false},
    {"ACPPromptRunning", "FAKE_ACP", {read(kPrompt)}, {}, true},
    {"ACPPromptAnswered",
     "FAKE_ACP",
     {read(kPrompt), emitted(R"({"id": 3, "result": {"stopReason": "end_turn"}})")},
     {},
     false},
    {"ClaudeTurnRunning", "FAKE_CLAUDE", {read(kUserFrame)}, {}, true},
    {"ClaudeTurnAnswered",
     "FAKE_CLAUDE",
     {read(kUserFrame)},
     {{.Prompts = {"s1 prompt"}, .Answer = "s1 turn 1 answer", .At = kBefore}},
     false},
    {"ClaudeInputQueuedBehindItsTurn",
     "FAKE_CLAUDE",
     {read(kUserFrame), read(kUserFrame)},
     {{.Prompts = {"s1 prompt"}, .Answer = "s1 turn 1 answer", .At = kBefore}},
     true},
    {"CursorFirstTurnRunning", "FAKE_CURSOR", {emitted("hook SessionStart")}, {}, true},
    {"CursorTurnStopped", "FAKE_CURSOR", {emitted("hook Stop")}, {}, false},
    {"CursorTypedPromptWaits",
     "FAKE_CURSOR",
     {emitted("hook Stop"), read("s1 input 1 ")},
     {},
     true},
    {"CursorSignalsAreNoPrompts",
     "FAKE_CURSOR",
     {emitted("hook Stop"), read("signal INT"), read("input ended")},
     {},
     false},
};

INSTANTIATE_TEST_SUITE_P(Table, TurnUnderWayTest, testing::ValuesIn(kUnderWayCases),
                         [](const auto& row) { return std::string(row.param.name); });

struct PromptCase {
  const char* name;
  soak::AgentEntry entry;
  const char* prompt;
  bool takes;
};

class TakesPromptTest : public testing::TestWithParam<PromptCase> {};

TEST_P(TakesPromptTest, OnlyTheWholePromptCounts) {
  soak::AgentRecord agent{.PID = 1,
                          .Session = "s1",
                          .Program = "FAKE_CLAUDE",
                          .StartIndex = 0,
                          .Entries = {read(R"(["agent","--","s1 prompt"])"), GetParam().entry},
                          .Turns = {}};
  // Index 1 is the row's entry, which follows the command line at index 0.
  EXPECT_EQ(soak::TakesPrompt(agent, 1, GetParam().prompt), GetParam().takes);
}

// A prompt counts only as a whole text block, string content or typed line. A longer text that
// merely contains it fails. The empty prompt matches only an empty text, and an emitted line never
// takes a prompt.
const PromptCase kPromptCases[] = {
    {"ABlockText", read(R"({"message":{"content":[{"type":"text","text":"s1 input 2 "}]}})"),
     "s1 input 2 ", true},
    {"AStringContent", read(R"({"message":{"content":"s1 input 2 "}})"), "s1 input 2 ", true},
    {"APromptThatHoldsIt",
     read(R"({"message":{"content":[{"type":"text","text":"s1 input 1 s1 input 2 "}]}})"),
     "s1 input 2 ", false},
    {"TheEmptyPrompt", read(R"({"message":{"content":[{"type":"text","text":""}]}})"), "", true},
    {"NoEmptyText", read(R"({"message":{"content":[{"type":"text","text":"s1 input 3 "}]}})"), "",
     false},
    {"ATypedPrompt", read("s1 input 1 "), "s1 input 1 ", true},
    {"ATypedPromptThatHoldsIt", read("s1 input 1 s1 input 2 "), "s1 input 2 ", false},
    {"SomethingEmitted", emitted(R"({"text":"s1 input 2 "})"), "s1 input 2 ", false},
};

INSTANTIATE_TEST_SUITE_P(Table, TakesPromptTest, testing::ValuesIn(kPromptCases),
                         [](const auto& row) { return std::string(row.param.name); });

TEST(TakesPromptTest, TheCommandLineGivesEachArgument) {
  soak::AgentRecord agent{.PID = 1,
                          .Session = "s1",
                          .Program = "FAKE_CURSOR",
                          .StartIndex = 0,
                          .Entries = {read(R"(["agent","--","s1 prompt"])")},
                          .Turns = {}};
  // At index 0 the command line's arguments are checked one by one, so a whole argument matches
  // but a prefix of one does not.
  EXPECT_TRUE(soak::TakesPrompt(agent, 0, "s1 prompt"));
  EXPECT_FALSE(soak::TakesPrompt(agent, 0, "s1"));
}

}  // namespace
