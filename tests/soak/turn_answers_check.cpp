#include "soak/turn_answers_check.h"

#include <algorithm>
#include <optional>
#include <set>

#include <nlohmann/json.hpp>

#include "soak/command_answers.h"
#include "support/fake_backend/json_members.h"

namespace soak {

std::vector<AgentTurnRecord> AgentTurns(const std::vector<nlohmann::json>& log) {
  std::vector<AgentTurnRecord> turns;
  for (const nlohmann::json& record : log)
    if (std::optional<AgentTurnRecord> turn = TurnRecord(record)) turns.push_back(std::move(*turn));
  return turns;
}

void CheckTurnAnswers(const std::vector<fakebackend::RecordedRequest>& requests,
                      const std::map<std::string, std::string>& promptByCommand,
                      const std::vector<AgentTurnRecord>& turns,
                      const std::function<void(const std::string&)>& report) {
  // A prompt delivered again (to an agent resumed after the worker's end) may be taken
  // by more than one turn: any of their answers is its own.
  std::map<std::string, std::set<std::string>> answersOf;
  for (const AgentTurnRecord& turn : turns)
    for (const std::string& prompt : turn.Prompts) answersOf[prompt].insert(turn.Answer);
  for (const fakebackend::RecordedRequest& request : requests) {
    const bool end =
        request.Path.ends_with("/terminal-commit") ||
        (request.Path.starts_with("/worker/sessions/") && request.Path.ends_with("/output"));
    if (!end) continue;
    const std::optional<nlohmann::json> body = fakebackend::ParseObject(request.Body);
    if (!body || fakebackend::TextMember(*body, "status") != "idle") continue;
    const std::string commandID = fakebackend::TextMember(*body, "command_id");
    auto prompt = promptByCommand.find(commandID);
    if (prompt == promptByCommand.end()) continue;
    auto answers = answersOf.find(prompt->second);
    if (answers == answersOf.end()) continue;
    const std::string answer = fakebackend::TextMember(*body, "final_response");
    const bool own = std::ranges::any_of(
        answers->second, [&](const std::string& given) { return AnswersExactly(answer, given); });
    if (!own)
      report(commandID + " ended with \"" + answer.substr(0, 80) +
             "\", not the answer of the agent turn that took its input (\"" +
             answers->second.begin()->substr(0, 80) + "\")");
  }
}

}  // namespace soak
