#include "soak/command_answers.h"

#include <algorithm>

#include <nlohmann/json.hpp>

namespace soak {
namespace {

using nlohmann::json;

constexpr std::string_view kAnswerSuffix = " answer";

bool isBlank(std::string_view text) {
  return std::all_of(text.begin(), text.end(),
                     [](char c) { return c == ' ' || c == '\n' || c == '\t' || c == '\r'; });
}

std::string_view trimmed(std::string_view text) {
  while (!text.empty() && isBlank(text.substr(0, 1))) text.remove_prefix(1);
  while (!text.empty() && isBlank(text.substr(text.size() - 1))) text.remove_suffix(1);
  return text;
}

// The status of the turn a codex line completes ("turn/completed"), empty for any other.
std::string completedStatus(const AgentEntry& entry) {
  if (entry.Read || entry.Text.find("\"turn/completed\"") == std::string::npos) return "";
  const json line = json::parse(entry.Text, nullptr, /*allow_exceptions=*/false);
  if (!line.is_object()) return "";
  const json* status = &line;
  for (const char* member : {"params", "turn", "status"}) {
    if (!status->is_object() || !status->contains(member)) return "";
    status = &(*status)[member];
  }
  return status->is_string() ? status->get<std::string>() : "";
}

// The entry of the agent that emitted `answer` (one of its marks), from `from` on.
std::optional<std::size_t> emittedAt(const AgentRecord& agent, std::size_t from,
                                     std::string_view answer) {
  for (std::size_t index = from; index < agent.Entries.size(); ++index) {
    const AgentEntry& entry = agent.Entries[index];
    if (entry.Read) continue;
    const std::vector<std::string> marks = Marks(entry.Text, agent.Session);
    if (std::find(marks.begin(), marks.end(), answer) != marks.end()) return index;
  }
  return std::nullopt;
}

// Whether the agent read, in its entry `index`, a prompt of the session other than
// `prompt`: its start's ("<session> prompt") or an input's ("<session> input 2 ").
bool readsAnotherPrompt(const AgentRecord& agent, std::size_t index, std::string_view prompt) {
  const AgentEntry& entry = agent.Entries[index];
  if (!entry.Read || TakesPrompt(agent, index, prompt)) return false;
  return entry.Text.find(agent.Session + " prompt") != std::string::npos ||
         entry.Text.find(agent.Session + " input ") != std::string::npos;
}

}  // namespace

PromptAnswers AnswersTo(const std::vector<AgentRecord>& agents, std::string_view sessionID,
                        std::string_view prompt) {
  PromptAnswers found;
  for (const AgentRecord& agent : agents) {
    if (agent.Session != sessionID) continue;
    std::size_t from = 0;
    while (from < agent.Entries.size() && !TakesPrompt(agent, from, prompt)) ++from;
    if (from == agent.Entries.size()) continue;
    found.Read = true;
    // An agent that tells which turn took each input answers it with that turn's answer,
    // which need not be the first it gave after reading it.
    if (!agent.Turns.empty()) {
      for (const AgentTurnRecord& turn : agent.Turns)
        if (!turn.Answer.empty() && std::ranges::find(turn.Prompts, prompt) != turn.Prompts.end())
          found.Answers.push_back(
              {&agent, turn.Answer, emittedAt(agent, from, turn.Answer), /*Sole=*/true});
      continue;
    }
    // Otherwise the first answer after the read is its own, unless the agent read another
    // of the session's prompts in between, which it may have answered instead.
    bool sole = true;
    for (std::size_t index = from + 1; index < agent.Entries.size(); ++index) {
      const AgentEntry& entry = agent.Entries[index];
      if (entry.Read) {
        sole = sole && !readsAnotherPrompt(agent, index, prompt);
        continue;
      }
      const std::vector<std::string> marks = Marks(entry.Text, agent.Session);
      auto answer = std::find_if(marks.begin(), marks.end(), IsAnswerMark);
      if (answer == marks.end()) continue;
      found.Answers.push_back({&agent, *answer, index, sole});
      break;
    }
  }
  return found;
}

bool CompletedWith(const AgentRecord& agent, std::size_t entry) {
  const std::vector<AgentEntry>& entries = agent.Entries;
  if (agent.Program == "FAKE_CODEX")
    for (std::size_t after = entry + 1; after < entries.size(); ++after)
      if (const std::string status = completedStatus(entries[after]); !status.empty())
        return status == "completed";
  // claude's answer is a result of its own, whatever came before or after it: only an
  // aborted or failed result answers an interrupt.
  if (agent.Program == "FAKE_CLAUDE") return true;
  const auto interrupted = std::find_if(entries.begin(), entries.end(), ReadsInterrupt);
  if (interrupted - entries.begin() < static_cast<std::ptrdiff_t>(entry)) return false;
  // The worker may read the answer only after its interrupt went (a claude result or an
  // ACP answer still on its way; a Cursor turn ends with its Stop hook after the reply):
  // an interrupt before the next prompt may then have confirmed a stop instead.
  for (std::size_t after = entry + 1; after < entries.size(); ++after) {
    if (ReadsInterrupt(entries[after])) return false;
    if (entries[after].Read && !EndsTheAgent(entries[after]) &&
        !entries[after].Text.starts_with("signal "))
      break;
  }
  return true;
}

std::string TurnEndStatus(const AgentRecord& agent, std::size_t from) {
  for (std::size_t after = from; after < agent.Entries.size(); ++after)
    if (const std::string status = completedStatus(agent.Entries[after]); !status.empty())
      return status;
  return "";
}

bool AnswersExactly(std::string_view response, std::string_view answer) {
  const std::size_t turnAt = answer.rfind(" turn ");
  if (!answer.ends_with(kAnswerSuffix) || turnAt == std::string_view::npos ||
      Marks(answer, answer.substr(0, turnAt)) != std::vector<std::string>{std::string(answer)})
    return trimmed(response) == trimmed(answer);
  // "<session> turn N": each of the turn's texts follows it with a blank.
  const std::string_view turn = answer.substr(0, answer.size() - kAnswerSuffix.size());
  std::size_t at = 0;
  std::string last;
  for (const std::string& mark : Marks(response, answer.substr(0, turnAt))) {
    const std::size_t found = response.find(mark, at);
    if (found == std::string_view::npos || !isBlank(response.substr(at, found - at)) ||
        !mark.starts_with(turn) || mark.size() == turn.size() || mark[turn.size()] != ' ')
      return false;
    at = found + mark.size();
    last = mark;
  }
  return last == answer && isBlank(response.substr(at));
}

}  // namespace soak
