// Whether a fake agent had ended its turns by a given time, from its own record: the
// agent a stop may leave running.
#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "soak/agent_record.h"

namespace {

using namespace std::chrono_literals;

const base::Time kStop = base::Time(std::chrono::hours(1));

soak::AgentEntry emitted(std::string text, base::Time at = kStop - 1s) {
  return {.Read = false, .Text = std::move(text), .At = at, .Sent = true};
}
soak::AgentEntry read(std::string text) {
  return {.Read = true, .Text = std::move(text), .At = {}, .Sent = true};
}

struct IdleCase {
  const char* name;
  std::vector<soak::AgentEntry> entries;  // After the prompt it read.
  bool idle;
};

class IdleByTest : public testing::TestWithParam<IdleCase> {};

TEST_P(IdleByTest, OnlyAnAgentThatAnsweredItsLastTurnAndTookNothingButAStopSinceIsIdle) {
  soak::AgentRecord agent{.PID = 1,
                          .Session = "s1",
                          .Program = "FAKE_CODEX",
                          .StartIndex = 0,
                          .Entries = {read("s1 prompt")},
                          .Turns = {}};
  for (const soak::AgentEntry& entry : GetParam().entries) agent.Entries.push_back(entry);
  EXPECT_EQ(soak::IdleBy(agent, kStop), GetParam().idle);
}

const IdleCase kIdleCases[] = {
    {"Answered", {emitted("s1 turn 1 part"), emitted(R"({"result":"s1 turn 1 answer"})")}, true},
    {"AnsweredThenEndedItsTurn",
     {emitted("s1 turn 1 answer"), emitted(R"({"method":"turn/completed"})")},
     true},
    {"StillWorking", {emitted("s1 turn 1 part flood"), emitted("s1 turn 1 part flood")}, false},
    {"AnsweredOnlyAfterTheStop", {emitted("s1 turn 1 answer", kStop + 1s)}, false},
    {"TookAnotherPrompt", {emitted("s1 turn 1 answer"), read("s1 input 1 ")}, false},
    {"TookOnlyTheStopsInterrupt",
     {emitted("s1 turn 1 answer"), read(R"({"method":"turn/interrupt"})"),
      emitted(R"({"id":4,"result":{}})")},
     true},
    {"TookTheInterruptAndWorkedOn",
     {emitted("s1 turn 1 answer"), read(R"({"method":"session/cancel"})"),
      emitted("s1 turn 1 part c41")},
     false},
    {"BeganAnotherTurn", {emitted("s1 turn 1 answer"), emitted("s1 turn 2 part")}, false},
    {"EmittedAfterTheStop",
     {emitted("s1 turn 1 answer"), emitted(R"({"method":"turn/completed"})", kStop + 1s)},
     false},
};

INSTANTIATE_TEST_SUITE_P(Table, IdleByTest, testing::ValuesIn(kIdleCases),
                         [](const auto& row) { return std::string(row.param.name); });

}  // namespace
