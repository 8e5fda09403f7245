/*
 * Builds the command objects a session's tests offer a worker, numbered by two counters kept per
 * instance: every command takes the next "-c" number, and starts and inputs also take the next
 * "-e" execution number, which LastExecutionID then gives.
 */
#include "support/worker_run/session_commands.h"

#include <utility>

namespace workerrun {

SessionCommands::SessionCommands(std::string sessionID, std::string tool, std::string runtimeID)
    : sessionID_(std::move(sessionID)), tool_(std::move(tool)), runtimeID_(std::move(runtimeID)) {}

nlohmann::json SessionCommands::command(const std::string& type) {
  // For example, with session "s1": Start gives s1-c1 with execution s1-e1, Input gives s1-c2 with
  // s1-e2, and Stop gives s1-c3 with no execution.
  return {{"id", sessionID_ + "-c" + std::to_string(++commands_)},
          {"session_id", sessionID_},
          {"type", type},
          {"tool", tool_},
          {"runtime_id", runtimeID_},
          {"worker_route_generation", 1}};
}

nlohmann::json SessionCommands::claimable(const std::string& type, const std::string& prompt) {
  nlohmann::json made = command(type);
  lastExecutionID_ = sessionID_ + "-e" + std::to_string(++executions_);
  made["execution_id"] = lastExecutionID_;
  made["execution_revision"] = 1;
  made["prompt"] = prompt;
  made["prompt_origin"] = "human_chat_v1";
  return made;
}

nlohmann::json SessionCommands::Start(const std::string& prompt,
                                      const std::filesystem::path& folder, bool temporary,
                                      const std::string& model) {
  // Start is claimable like Input, and adds the folder and the cursor of a log that is still
  // empty.
  nlohmann::json made = claimable("start", prompt);
  made["dir"] = folder.string();
  made["temporary_dir"] = temporary;
  if (!model.empty()) made["model"] = model;
  // The session's log is new: nothing in it yet at the first epoch.
  made["event_cursor_version"] = "session-event-cursor/v1";
  made["log_epoch"] = 0;
  made["latest_seq"] = 0;
  return made;
}

nlohmann::json SessionCommands::Input(const std::string& prompt) {
  return claimable("input", prompt);
}

nlohmann::json SessionCommands::Stop() { return command("stop"); }

}  // namespace workerrun
