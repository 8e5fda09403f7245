/*
 * Checks that each turn end carries the answer of the agent turn that took its prompt. AgentTurns
 * keeps the records TurnRecord accepts from a fake agent's log. CheckTurnAnswers scans the
 * backend's requests for "idle" turn ends and maps each named command to its prompt. It then picks
 * the latest answered turn that took that prompt before the request arrived, and compares that
 * turn's answer with the final response using AnswersExactly.
 */
#include "soak/turn_answers_check.h"

#include <algorithm>
#include <optional>

#include <nlohmann/json.hpp>

#include "soak/command_answers.h"
#include "support/fake_backend/json_members.h"

namespace soak {

std::vector<AgentTurnRecord> AgentTurns(const std::vector<nlohmann::json>& log) {
  std::vector<AgentTurnRecord> turns;
  // Records that TurnRecord rejects are dropped, and the rest keep their log order.
  for (const nlohmann::json& record : log)
    if (std::optional<AgentTurnRecord> turn = TurnRecord(record)) turns.push_back(std::move(*turn));
  return turns;
}

void CheckTurnAnswers(const std::vector<fakebackend::RecordedRequest>& requests,
                      const std::map<std::string, std::string>& promptByCommand,
                      const std::vector<AgentTurnRecord>& turns,
                      const std::function<void(const std::string&)>& report) {
  for (const fakebackend::RecordedRequest& request : requests) {
    // A turn end is any terminal commit, or any output report under /worker/sessions/.
    const bool end =
        request.Path.ends_with("/terminal-commit") ||
        (request.Path.starts_with("/worker/sessions/") && request.Path.ends_with("/output"));
    if (!end) continue;
    const std::optional<nlohmann::json> body = fakebackend::ParseObject(request.Body);
    // Only bodies whose status is "idle" are checked.
    if (!body || fakebackend::TextMember(*body, "status") != "idle") continue;
    const std::string commandID = fakebackend::TextMember(*body, "command_id");
    auto prompt = promptByCommand.find(commandID);
    // Commands with no known prompt are skipped.
    if (prompt == promptByCommand.end()) continue;
    // A prompt delivered again (to an agent resumed after the worker's end) may be taken
    // by more than one turn: the command's own is the last that answered it before its
    // end reached the backend.
    const AgentTurnRecord* own = nullptr;
    // A later turn in the list wins ties on At because of the >= comparison.
    for (const AgentTurnRecord& turn : turns)
      if (!turn.Answer.empty() && turn.At <= request.ReceivedAt &&
          std::ranges::find(turn.Prompts, prompt->second) != turn.Prompts.end() &&
          (own == nullptr || turn.At >= own->At))
        own = &turn;
    if (own == nullptr) continue;
    const std::string answer = fakebackend::TextMember(*body, "final_response");
    // The texts are cut to 80 characters only in the message; the comparison uses them whole.
    if (!AnswersExactly(answer, own->Answer))
      report(commandID + " ended with \"" + answer.substr(0, 80) +
             "\", not the answer of the agent turn that took its input (\"" +
             own->Answer.substr(0, 80) + "\")");
  }
}

}  // namespace soak
