// What the soak's agents answered the prompts they read, from their own records, and
// whether a final response the backend received is exactly such an answer.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "soak/agent_record.h"

namespace soak {

// One agent's answer to a prompt it read.
struct PromptAnswer {
  const AgentRecord* Agent = nullptr;
  std::string Text;  // A turn's final answer ("<session> turn 2 answer"), or its record's answer.
  // The entry that emitted it, when the agent's record shows it.
  std::optional<std::size_t> Entry;
  // Whether it is surely this prompt's: the agent logged the turn that took it, or read
  // no other of the session's prompts before it answered.
  bool Sole = true;
};

struct PromptAnswers {
  bool Read = false;  // Some agent of the session read the prompt.
  std::vector<PromptAnswer> Answers;
};

// What the agents of `sessionID` answered `prompt`: an agent that logs its turns answers
// with the turn that took the prompt; any other with the first final answer it emitted
// after it read the prompt.
PromptAnswers AnswersTo(const std::vector<AgentRecord>& agents, std::string_view sessionID,
                        std::string_view prompt);

// Whether the agent's turn surely ended with the answer it emitted in entry `entry`, the
// interrupt of a stop or no stop notwithstanding: it is claude, whose answer is a result
// of its own (an interrupt's answer is an aborted or failed result), or codex and the turn
// it answered in completed ("turn/completed" with the status "completed"), which it says
// before it refuses an interrupt that came after; or it read no interrupt before its
// next prompt (the worker may read an ACP answer or a Cursor reply only after its
// interrupt went, which then confirms the stop instead).
bool CompletedWith(const AgentRecord& agent, std::size_t entry);

// The status of the first turn a codex agent ended from its entry `from` on
// ("completed", "interrupted"), empty when it ended none.
std::string TurnEndStatus(const AgentRecord& agent, std::size_t from);

// Whether `response` is exactly the reply of the agent turn whose answer is `answer`:
// the soak's texts in it are that turn's own ("<session> turn N part", then its answer
// last) with nothing but white space beside them. An answer that is no such text must
// be the response itself, white space aside.
bool AnswersExactly(std::string_view response, std::string_view answer);

}  // namespace soak
