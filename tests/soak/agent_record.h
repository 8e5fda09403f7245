// What the soak's fake agents did, from their own logs: each agent process's session,
// what it took in (its command line, the lines it read, the prompts typed into its
// terminal, the signals it was sent, the end of its input) and what it emitted (its
// output, the transcript lines it wrote, the hooks it called), in the order it did them,
// with their times. The checks compare the backend's account with this record rather
// than with what the worker says of itself.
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
  bool Read = false;  // Taken in (or befell the agent); otherwise emitted.
  std::string Text;
  base::Time At{};  // When it was read or emitted (before the write).
  // Whether it surely went out: an agent killed while writing it leaves that open.
  bool Sent = true;
};

// The entries of what befell an agent, among those it took in: SIGINT to claude or
// Cursor, whose interrupt it is; the end of its input; its exit ("exited 3"). Any other
// signal is "signal <name>" ("signal TERM"; SIGINT to a JSON-RPC agent, whose interrupt
// is a message, is the first step of its close: "signal INT, a close"), with " ignored"
// when the agent went on.
inline constexpr std::string_view kInterruptSignal = "signal INT";
inline constexpr std::string_view kInputEnded = "input ended";

// One turn of a fake agent, from its log: the prompts it took and the answer it gave
// (none for a turn an interrupt ended), and when it gave it.
struct AgentTurnRecord {
  std::vector<std::string> Prompts;
  std::string Answer;
  base::Time At{};
  bool Interrupted = false;
};

// The turn a log record tells of ({"turn": [prompts], "answer": text, "at"}), if it is
// one.
std::optional<AgentTurnRecord> TurnRecord(const nlohmann::json& record);

// One agent process, as its fake logged it.
struct AgentRecord {
  pid_t PID = 0;
  std::string Session;
  // The program's log this came from (its variable prefix, "FAKE_CODEX"), and the index
  // of its start in that log: agents of one program are ordered by it.
  std::string Program;
  std::size_t StartIndex = 0;
  // In the order the agent did them; the first is its command line, read at its start.
  std::vector<AgentEntry> Entries;
  // Its turns, for an agent that logs which inputs each turn took (one that reads
  // inputs while it works takes them in a later turn than the one running).
  std::vector<AgentTurnRecord> Turns;
  // How many lines its stream sent before an interrupt ended it (codex's, ACP's items).
  int StreamSent = 0;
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

// Whether SIGINT is the agent's interrupt (claude's, Cursor's), not the first step of
// its close (a JSON-RPC agent's, whose interrupt is a message).
bool InterruptsBySignal(std::string_view program);

// Whether the agent read a stop's interrupt in this entry: codex's "turn/interrupt", an
// ACP agent's "session/cancel", or SIGINT to claude or Cursor (kInterruptSignal).
bool ReadsInterrupt(const AgentEntry& entry);

// Whether this entry ends the agent: its input ended, it exited, or it took a signal
// that is not its interrupt and that it did not ignore.
bool EndsTheAgent(const AgentEntry& entry);

// Whether the agent took `prompt`, whole, in its entry `index`: a text of the line it
// read (a JSON line's "text" or "content" member, at any depth), the prompt typed into
// its terminal, or an argument of its command line.
bool TakesPrompt(const AgentRecord& agent, std::size_t index, std::string_view prompt);

// Whether a turn of the agent was under way at `at`, by its own record: it had taken a
// prompt by then that no turn end it gave by then answers (codex's "turn/completed",
// an ACP answer with a "stopReason", a claude turn's result, Cursor's Stop hook).
bool TurnUnderWay(const AgentRecord& agent, base::Time at);

}  // namespace soak
