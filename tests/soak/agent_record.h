// What the soak's fake agents did, from their own logs: each agent process's session,
// what it took in (its command line, the lines it read, the prompts typed into its
// terminal, the interrupts it was sent) and what it emitted (its output, the transcript lines it
// wrote), in the order it did them. The checks compare the backend's account with this record
// rather than with what the worker says of itself.
#pragma once

#include <sys/types.h>

#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/text/time.h"

namespace soak {

struct AgentEntry {
  bool Read = false;  // Taken in; otherwise emitted.
  std::string Text;
  base::Time At{};  // When it was emitted (reads carry none).
  // Whether it surely went out: an agent killed while writing it leaves that open.
  bool Sent = true;
};

// The entry of an agent that was sent SIGINT (the interrupt of claude and Cursor), as
// it read it.
inline constexpr std::string_view kInterruptSignal = "signal INT";

// One turn of a fake agent, from its log: the prompts it took and the answer it gave.
struct AgentTurnRecord {
  std::vector<std::string> Prompts;
  std::string Answer;
};

// The turn a log record tells of ({"turn": [prompts], "answer": text}), if it is one.
std::optional<AgentTurnRecord> TurnRecord(const nlohmann::json& record);

// One agent process, as its fake logged it.
struct AgentRecord {
  pid_t PID = 0;
  std::string Session;
  // The program's log this came from, and the index of its start in that log: agents
  // of one program are ordered by it.
  std::string Program;
  std::size_t StartIndex = 0;
  std::vector<AgentEntry> Entries;  // In the order the agent did them.
  // Its turns, for an agent that logs which inputs each turn took (one that reads
  // inputs while it works takes them in a later turn than the one running).
  std::vector<AgentTurnRecord> Turns;
};

// The agent processes of the sessions named in `sessions` found in one fake program's
// log, each with what it read and emitted.
std::vector<AgentRecord> ReadAgentRecords(const std::string& program,
                                          const std::vector<nlohmann::json>& log,
                                          const std::set<std::string>& sessions);

// The marks of what an agent of session `sessionID` says that the checks follow, in the
// order they stand in `text`: the soak's unique texts ("<session> turn 2 answer",
// "<session> turn 1 part busy 17") and its streams' item ids ("c17").
std::vector<std::string> Marks(std::string_view text, std::string_view sessionID);

// Whether a mark is a turn's final answer ("<session> turn 2 answer").
bool IsAnswerMark(std::string_view mark);

// Whether the agent had ended every turn it began by `at`: it emitted a turn's answer
// before then, and after that answer only what ends a turn (no mark, nothing after
// `at`) and read nothing but a stop's interrupt. A stop that finds the turn over stops
// nothing, and the agent of such a session outlives the stop's answer.
bool IdleBy(const AgentRecord& agent, base::Time at);

}  // namespace soak
