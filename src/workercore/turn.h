// What the runtime asks the agent factory to run: one session's agent, its folder and
// its first prompt.
#pragma once

#include <string>

#include "fw/secret/value.h"

namespace workercore {

// No encoding: it carries the session capability.
struct Turn {
  secret::Value SessionCapability;  // Copied from the command.
  std::string SessionID;
  std::string Tool;
  std::string Model;
  std::string ThinkingDepth;
  std::string ServiceTier;
  std::string Directory;  // The prepared absolute working folder.
  bool TemporaryDir = false;
  std::string Prompt;    // With the attachment block added.
  std::string ResumeID;  // Empty = a new agent session.
  bool Dangerous = false;
  std::string ProfileID;
  std::string ToolHome;  // Empty = the agent's default configuration home.
  bool Prewarm = false;  // Open without delivering a prompt.

  bool operator==(const Turn&) const = default;
};

}  // namespace workercore
