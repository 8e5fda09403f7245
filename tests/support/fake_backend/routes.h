// The fake backend's route groups, one per file, each installing its routes over the
// shared state. New groups are added here and installed by FakeBackendServer::Start.
#pragma once

#include "support/fake_backend/backend_state.h"
#include "support/fake_backend/route_table.h"

namespace fakebackend {

// GET /me/files/{id}/content: the file's bytes as application/octet-stream; 404
// "file_not_found" for an unknown id.
void InstallFileRoutes(RouteTable& routes, BackendState& state);

// The file viewer's POST /me/views (multipart; the parts kept as a view, {"id":
// "view-<n>"}) and task attachments: POST /me/tasks/{id}/attachments (multipart "file"
// and "mime"; the stored attachment), GET /me/tasks/{id}/attachments (the list) and GET
// /me/tasks/{id}/attachments/{file}/content (UserFileState).
void InstallUserFileRoutes(RouteTable& routes, BackendState& state);

// The user's file storage (StorageState): POST /storage/token ({"scopes"} to
// {"access_token"}); PROPFIND (Depth 0 or 1, a multistatus), MKCOL, DELETE, PUT (with
// If-None-Match) and GET under /storage/dav, each needing a token with its scope; tus
// 1.0.0 creation (POST /storage/uploads) and PATCH /storage/uploads/{id}. PROPFIND and MKCOL
// reach the fake only through its method gateway (ServerOptions::WebDAVMethods).
void InstallStorageRoutes(RouteTable& routes, BackendState& state);

// POST /worker/register: worker ids, sealed polling credentials and their proof,
// agent profiles (RegistrationState).
void InstallRegistrationRoutes(RouteTable& routes, BackendState& state);

// POST /worker/commands/{id}/receipt, POST /worker/session-executions/{id}/{action},
// the terminal commit (its event batches into EventState) and the cohort claim of a
// turn boundary's inputs (ExecutionState).
void InstallExecutionRoutes(RouteTable& routes, BackendState& state);

// The user-side routes that `mcp-serve` calls, over UserState and SessionLogState:
// sessions (native resolution, the paged listing, starting one on a worker, waiting for
// its start, input), the session log's pages, user rules, vault secrets, checkpoints
// (POST /worker/sessions/{id}/output, a repeated checkpoint id kept once) and a worker's
// work graph with its sessions and relations, and agent profiles (POST
// /internal/v1/agent-profiles and its /refresh). Unknown sessions get 404
// "session_not_found"; a body that is not an object 422.
void InstallUserRoutes(RouteTable& routes, BackendState& state);

// GET /me/workspace/resolve (the resolution set, 404 "workspace_not_found" before one is)
// GET /skills/{id} (the Skill's record) and GET /skills/{id}/files ({"files": [...]}), each
// 404 "skill_not_found" for an unknown Skill (WorkspaceState).
void InstallWorkspaceRoutes(RouteTable& routes, BackendState& state);

// The API catalogue (CatalogState): GET /apis (every API), GET /apis/{id} (404
// "api_not_found" for an unknown one) and GET /media/jobs/{id} (the job's next state; 404
// "job_not_found"). Endpoint calls themselves are scripted per test as faults.
void InstallCatalogRoutes(RouteTable& routes, BackendState& state);

// POST /worker/sessions/{sid}/events: per-session event logs (EventState).
void InstallEventRoutes(RouteTable& routes, BackendState& state);

// GET /worker/poll (PollState), GET /worker/session-executions/{id} (the recovery's
// observation, ExecutionState) and GET /me/sessions/{id}/state (UserState's
// lifecycle; 404 "session_not_found" without one).
void InstallPollRoutes(RouteTable& routes, BackendState& state);

// POST /auth/device/start and POST /auth/device/token (DeviceAuthState, with the
// polling keys RegistrationState knows).
void InstallDeviceAuthRoutes(RouteTable& routes, BackendState& state);

// The turn-boundary routes under /worker/sessions/{sid}/turn-boundaries/{bid}: GET the
// snapshot, GET inputs, PUT result-receipt, successor and input-receipt
// (TurnBoundaryState).
void InstallBoundaryRoutes(RouteTable& routes, BackendState& state);

// A runtime handoff's routes (HandoffState): POST
// /worker/runtime/handoffs/{id}/source-reporting-credential, a fresh credential of the
// stopped worker sealed to its polling key (404 "runtime_handoff_not_found" for an
// unknown handoff or worker), and GET /worker/sessions/{id}/state, the session's owner
// (404 "session_not_found" for an unknown one).
void InstallHandoffRoutes(RouteTable& routes, BackendState& state);

}  // namespace fakebackend
