// What the fake backend knows, kept in memory behind one lock and dumped as JSON so
// that a crash test can compare what a restarted worker converged to. Each route
// group keeps its own part here.
#pragma once

#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "base/error.h"
#include "support/fake_backend/catalog_state.h"
#include "support/fake_backend/device_auth_state.h"
#include "support/fake_backend/event_state.h"
#include "support/fake_backend/execution_state.h"
#include "support/fake_backend/handoff_state.h"
#include "support/fake_backend/poll_state.h"
#include "support/fake_backend/registration_state.h"
#include "support/fake_backend/session_log_state.h"
#include "support/fake_backend/storage_state.h"
#include "support/fake_backend/turn_boundary_state.h"
#include "support/fake_backend/user_file_state.h"
#include "support/fake_backend/user_state.h"
#include "support/fake_backend/workspace_state.h"

namespace fakebackend {

class BackendState {
 public:
  // Files the user attached, served by GET /me/files/{id}/content. A file is shared,
  // not copied, with the replies that serve it; null when there is none.
  void PutFile(const std::string& id, std::string bytes);
  std::shared_ptr<const std::string> File(const std::string& id) const;

  // Workers, their polling credentials and profiles (POST /worker/register).
  RegistrationState& Registrations() { return registrations_; }
  // Session executions, their transitions and command receipts.
  ExecutionState& Executions() { return executions_; }
  // Per-session event logs.
  EventState& Events() { return events_; }
  // Device requests and replacement tokens (POST /auth/device/start and /token).
  DeviceAuthState& Devices() { return devices_; }
  // Commands and view interest for GET /worker/poll.
  PollState& Polls() { return polls_; }
  // Queues `command` for the next poll; when it names an execution ("execution_id"),
  // that execution awaits its claim at the command's "execution_revision" (default 1).
  void OfferCommand(const nlohmann::json& command);
  // Turn boundaries with their versions, inputs and input receipts.
  TurnBoundaryState& Boundaries() { return boundaries_; }

  // Runtime handoffs and the session owners the stopped-source reconciliation reads.
  HandoffState& Handoffs() { return handoffs_; }

  // Sessions of the user side, seen by `mcp-serve` (InstallUserRoutes).
  UserState& Users() { return users_; }
  // The user side's session logs, read by the session history.
  SessionLogState& SessionLogs() { return sessionLogs_; }
  // Workspace resolutions and Skill files.
  WorkspaceState& Workspaces() { return workspaces_; }

  // The API catalogue and media jobs (InstallCatalogRoutes).
  CatalogState& Catalog() { return catalog_; }
  // The file viewer's views and tasks' attachments (InstallUserFileRoutes).
  UserFileState& UserFiles() { return userFiles_; }
  // The user's file storage (InstallStorageRoutes).
  StorageState& Storage() { return storage_; }

  // {"files":{id:{"size","sha256"}},"registrations":...,"executions":...,"events":...,
  // "boundaries":...}; keys in ascending order.
  nlohmann::json ToJSON() const;
  // ToJSON, indented, into dir/state.json (written to a temporary name and renamed).
  base::Error Dump(const std::filesystem::path& dir) const;

 private:
  mutable std::mutex mu_;
  std::map<std::string, std::shared_ptr<const std::string>> files_;
  RegistrationState registrations_;  // Has its own lock.
  ExecutionState executions_;        // Has its own lock.
  UserState users_;                  // Has its own lock.
  SessionLogState sessionLogs_;      // Has its own lock.
  WorkspaceState workspaces_;        // Has its own lock.
  EventState events_;                // Has its own lock.
  TurnBoundaryState boundaries_;     // Has its own lock.
  CatalogState catalog_;             // Has its own lock.
  UserFileState userFiles_;          // Has its own lock.
  StorageState storage_;             // Has its own lock.
  PollState polls_;                  // Has its own lock.
  DeviceAuthState devices_;          // Has its own lock.
  HandoffState handoffs_;            // Has its own lock.
};

}  // namespace fakebackend
