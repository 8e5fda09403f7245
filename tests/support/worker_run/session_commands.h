// The commands the backend hands a worker for one agent session: a start, further
// inputs and a stop, as poll replies carry them. Each start and input names an
// execution of its own for the worker to claim.
#pragma once

#include <filesystem>
#include <string>

#include <nlohmann/json.hpp>

namespace workerrun {

// The route (runtime id) commands are addressed to unless a test names another: a
// worker run with this runtime id is the one they are meant for.
inline constexpr const char* kCommandsRuntimeID = "rt-e2e";

class SessionCommands {
 public:
  // Commands of session `sessionID` running `tool`, addressed to the worker runtime
  // `runtimeID`; ids are "<session>-c<n>" for commands and "<session>-e<n>" for
  // executions, counted from 1.
  SessionCommands(std::string sessionID, std::string tool,
                  std::string runtimeID = kCommandsRuntimeID);

  // A typed chat prompt starting the agent in `folder` (a "temporary_dir" folder when
  // `temporary` is true) with `model` (empty: the agent's default).
  nlohmann::json Start(const std::string& prompt, const std::filesystem::path& folder,
                       bool temporary, const std::string& model = {});
  // A typed chat prompt for the running agent.
  nlohmann::json Input(const std::string& prompt);
  // Ends the session; it names no execution.
  nlohmann::json Stop();

  // The execution of the last start or input made.
  const std::string& LastExecutionID() const { return lastExecutionID_; }
  const std::string& SessionID() const { return sessionID_; }

 private:
  nlohmann::json command(const std::string& type);
  nlohmann::json claimable(const std::string& type, const std::string& prompt);

  std::string sessionID_;
  std::string tool_;
  std::string runtimeID_;
  int commands_ = 0;
  int executions_ = 0;
  std::string lastExecutionID_;
};

}  // namespace workerrun
