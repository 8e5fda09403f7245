#include "workerapp/sessions/reports.h"

namespace workerapp {

workercore::Report errorReport(const workercore::Command& command, std::string_view errorType,
                               std::string_view message) {
  workercore::Report report;
  report.SessionID = command.SessionID;
  report.CommandID = command.ID;
  // No status: a command's failure says nothing about its session, which may well go
  // on (an input the agent refused); only a turn's end or a stop ends a session.
  report.ErrorType = std::string(errorType);
  report.ErrorMessage = std::string(message);
  return report;
}

workercore::Report startupReport(const workercore::Command& command, const std::string& workerID) {
  workercore::Report report;
  report.SessionID = command.SessionID;
  report.CommandID = command.ID;
  report.Status = command.Prewarm ? "idle" : "running";
  if (command.Type != "start") return report;
  report.WorkerID = workerID;
  report.RuntimeID = command.RuntimeID;
  report.RouteGeneration = command.RouteGeneration;
  report.StartCommandID = command.ID;
  report.StartupState = "native_started";
  return report;
}

workercore::Report runningReport(const std::string& sessionID, const std::string& commandID) {
  workercore::Report report;
  report.SessionID = sessionID;
  report.CommandID = commandID;
  report.Status = "running";
  return report;
}

workercore::Report stopReport(const workercore::Command& command) {
  workercore::Report report;
  report.SessionID = command.SessionID;
  report.Status = "stopped";
  return report;
}

}  // namespace workerapp
