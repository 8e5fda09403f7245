// What the thread and turn operations of the app-server client take and give:
// thread and turn options, the receipt of a steered user message, and a validated
// turn completion.
#pragma once

#include <optional>
#include <string>

// Values are held by value, so these records need the complete JSON type.
#include <nlohmann/json.hpp>

#include "base/result.h"

namespace velmorrow::codex::appserver {

struct Event;

// For thread/start and thread/resume. Empty texts and absent values are not sent.
struct ThreadOptions {
  std::string Cwd;
  std::string Model;  // Not sent on resume.
  std::string DeveloperInstructions;
  std::optional<nlohmann::json> ApprovalPolicy;
  // A mode text ("workspace-write" or "workspaceWrite", ...) or an object with
  // "type"; sent as the dashed mode.
  std::optional<nlohmann::json> Sandbox;
};

// For turn/start. Empty ThreadID means the client's current thread.
struct TurnOptions {
  std::string ThreadID;
  std::string Model;
  std::string DeveloperInstructions;
  std::optional<nlohmann::json> ApprovalPolicy;
  // A policy text or object; sent as an object whose "type" is the camel-case name.
  std::optional<nlohmann::json> SandboxPolicy;
  std::string ReasoningEffort;
  std::string ServiceTier;
};

// Proof that a steered user message entered its turn.
struct UserMessageReceipt {
  std::string NativeItemID;  // The app-server's id of the user-message item.
  std::string ThreadID;
  std::string TurnID;

  bool operator==(const UserMessageReceipt&) const = default;
};

struct TurnCompletion {
  std::string ThreadID;
  std::string TurnID;
  std::string Status;  // Lower-cased: one of the eight terminal statuses.
  nlohmann::json Turn = nlohmann::json::object();  // The completion's "turn".
  nlohmann::json Raw = nlohmann::json::object();   // The notification: its method and params.
};

// Checks that `event` completes exactly this thread's turn with a known status.
// Fails with ErrProtocolViolation "event is not turn/completed", RecoveryError
// "turn_completed_identity_mismatch" or "turn_status_unknown".
base::Result<TurnCompletion> TurnCompletedFromEvent(const Event& event, const std::string& threadID,
                                                    const std::string& turnID);

}  // namespace velmorrow::codex::appserver
