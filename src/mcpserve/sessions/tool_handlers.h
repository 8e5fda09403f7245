// The handlers of the session tools, each a BackendToolRun (backend_tools.h): the listing,
// the work graph, other sessions, user rules, checkpoints and the history, grouped by the
// file that holds them. Each answers a JSON object (or list) as its result; how a refusal
// or a backend failure is answered is said per tool.
#pragma once

#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "base/concurrency/context.h"
#include "base/result.h"
#include "mcpserve/backend/backend_tools.h"

namespace mcpserve {

// The refusal of the tools that need the calling session and have none.
inline constexpr const char* kNoSessionRefusal =
    "no runtime-owned or backend-resolved Quorbel session is associated with this agent";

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
// The argument members startAgentSession reads: the two it requires and the prompt, then
// the optional texts it sends on when they are given (kOptionalStartMembers).
inline constexpr std::string_view kStartAgentSessionMembers[] = {"worker_id",
                                                                 "github_repository",
                                                                 "prompt",
                                                                 "dir",
                                                                 "tool",
                                                                 "model",
                                                                 "thinking_depth",
                                                                 "service_tier",
                                                                 "profile_id",
                                                                 "actor_role",
                                                                 "requester_session_id",
                                                                 "requester_agent_id",
                                                                 "skill_set_id",
                                                                 "client_command_id"};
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

// session_history.cpp: session_history, whose every failure is a refusal.
base::Result<ToolResult> sessionHistory(BackendHandler& handler, const base::Context& ctx,
                                        const ToolInvocation& call);

}  // namespace mcpserve
