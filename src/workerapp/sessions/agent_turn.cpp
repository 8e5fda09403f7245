/*
 * Builds the turn an agent is opened for by copying the command's session, tool, model and option
 * fields, taking the prepared folder and prompt as given, and picking the tool's home from the
 * command's optional ToolHomes map.
 */
#include "workerapp/sessions/agent_turn.h"

#include <utility>

namespace workerapp {
namespace {

// Empty both when the command has no ToolHomes map and when the map holds no entry for the
// command's own Tool.
std::string toolHomeOf(const workercore::Command& command) {
  if (!command.ToolHomes) return "";
  auto found = command.ToolHomes->find(command.Tool);
  return found == command.ToolHomes->end() ? "" : found->second;
}

}  // namespace

workercore::Turn turnFor(const workercore::Command& command, std::string folder,
                         std::string prompt) {
  workercore::Turn turn;
  turn.SessionCapability = command.SessionCapability;
  turn.SessionID = command.SessionID;
  turn.Tool = command.Tool;
  turn.Model = command.Model;
  turn.ThinkingDepth = command.ThinkingDepth;
  turn.ServiceTier = command.ServiceTier;
  turn.Directory = std::move(folder);
  turn.TemporaryDir = command.TemporaryDir;
  turn.Prompt = std::move(prompt);
  turn.ResumeID = command.ResumeID;
  turn.Dangerous = command.Dangerous;
  turn.ProfileID = command.ProfileID;
  turn.ToolHome = toolHomeOf(command);
  turn.Prewarm = command.Prewarm;
  return turn;
}

}  // namespace workerapp
