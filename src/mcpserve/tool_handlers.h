// The tools' handlers, each a BackendToolRun (backend_tools.h), grouped by the file that
// holds them. Each answers a JSON object (or list) as its result; how a refusal or a
// backend failure is answered is said per tool.
#pragma once

#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "base/context.h"
#include "base/result.h"
#include "mcpserve/backend_tools.h"

namespace mcpserve {

// The refusal of the tools that need the calling session and have none.
inline constexpr const char* kNoSessionRefusal =
    "no runtime-owned or backend-resolved Quorbel session is associated with this agent";

// {"ok": false, "error": message}: how the tools answer a call they refuse.
ToolResult refusedResult(std::string_view message);

// session_list.cpp: list_agent_sessions.
base::Result<ToolResult> listAgentSessions(BackendHandler& handler, const base::Context& ctx,
                                           const ToolInvocation& call);

// work_graph_tools.cpp: get_worker_work_graph, list_work_graph_sessions and
// list_work_graph_relations.
base::Result<ToolResult> getWorkerWorkGraph(BackendHandler& handler, const base::Context& ctx,
                                            const ToolInvocation& call);
base::Result<ToolResult> listWorkGraphSessions(BackendHandler& handler, const base::Context& ctx,
                                               const ToolInvocation& call);
base::Result<ToolResult> listWorkGraphRelations(BackendHandler& handler, const base::Context& ctx,
                                                const ToolInvocation& call);

// session_tools.cpp: start_agent_session, wait_agent_session_start and
// send_input_to_agent_session.
base::Result<ToolResult> startAgentSession(BackendHandler& handler, const base::Context& ctx,
                                           const ToolInvocation& call);
base::Result<ToolResult> waitSessionStart(BackendHandler& handler, const base::Context& ctx,
                                          const ToolInvocation& call);
base::Result<ToolResult> sendSessionInput(BackendHandler& handler, const base::Context& ctx,
                                          const ToolInvocation& call);

// user_rule_tools.cpp: record_session_user_rule, list_session_user_rules and
// use_user_secret.
base::Result<ToolResult> recordUserRule(BackendHandler& handler, const base::Context& ctx,
                                        const ToolInvocation& call);
base::Result<ToolResult> listUserRules(BackendHandler& handler, const base::Context& ctx,
                                       const ToolInvocation& call);
base::Result<ToolResult> useUserSecret(BackendHandler& handler, const base::Context& ctx,
                                       const ToolInvocation& call);

// checkpoint_tools.cpp: display_work_plan_to_user, display_work_progress_to_user and
// notify_work_complete.
base::Result<ToolResult> displayWorkPlan(BackendHandler& handler, const base::Context& ctx,
                                         const ToolInvocation& call);
base::Result<ToolResult> displayWorkProgress(BackendHandler& handler, const base::Context& ctx,
                                             const ToolInvocation& call);
base::Result<ToolResult> notifyWorkComplete(BackendHandler& handler, const base::Context& ctx,
                                            const ToolInvocation& call);

// workspace.cpp: get_workspace, whose resolution failure fails the tool.
base::Result<ToolResult> getWorkspace(BackendHandler& handler, const base::Context& ctx,
                                      const ToolInvocation& call);

// skill_install.cpp: install_skill, whose refusals are "skill_id is required" and
// "unsupported agent target: <target>"; any other failure fails the tool.
base::Result<ToolResult> installSkill(BackendHandler& handler, const base::Context& ctx,
                                      const ToolInvocation& call);

// workspace_sync.cpp: sync_workspace; every failure fails the tool.
base::Result<ToolResult> syncWorkspace(BackendHandler& handler, const base::Context& ctx,
                                       const ToolInvocation& call);

// codex_profiles.cpp: discover_and_register_codex_profiles, whose refusals and per-folder
// failures are answered in its result; it never fails by itself.
base::Result<ToolResult> discoverProfiles(BackendHandler& handler, const base::Context& ctx,
                                          const ToolInvocation& call);

// session_history.cpp: session_history, whose every failure is a refusal.
base::Result<ToolResult> sessionHistory(BackendHandler& handler, const base::Context& ctx,
                                        const ToolInvocation& call);

// catalog_tools.cpp: search_apis, call_api and get_api_job.
base::Result<ToolResult> searchAPIs(BackendHandler& handler, const base::Context& ctx,
                                    const ToolInvocation& call);
base::Result<ToolResult> callAPI(BackendHandler& handler, const base::Context& ctx,
                                 const ToolInvocation& call);
base::Result<ToolResult> getAPIJob(BackendHandler& handler, const base::Context& ctx,
                                   const ToolInvocation& call);

}  // namespace mcpserve
