// The check that each input ended with the answer of the agent turn that took it, as
// the fake agents' own logs tell it: an agent that answers its running prompt first
// takes inputs typed meanwhile in a later turn, several in one.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "soak/agent_record.h"
#include "support/fake_backend/request_log.h"

namespace soak {

// The turns a fake's log records ({"turn": [prompts], "answer": text}), in order.
std::vector<AgentTurnRecord> AgentTurns(const std::vector<nlohmann::json>& log);

// Reports, through `report`, every turn end the backend received (a terminal commit or
// an "idle" report naming a command) whose final response is not the answer of the
// last agent turn that took that command's prompt (exactly) and answered it before the
// end reached the backend. Commands whose prompt no logged turn answered by then
// (agents that log no turns, or a turn a stop or a crash cut) are left alone.
void CheckTurnAnswers(const std::vector<fakebackend::RecordedRequest>& requests,
                      const std::map<std::string, std::string>& promptByCommand,
                      const std::vector<AgentTurnRecord>& turns,
                      const std::function<void(const std::string&)>& report);

}  // namespace soak
