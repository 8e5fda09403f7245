/*
 * Maps each backend tool name to its BackendTool entry: the handler and the argument members that
 * handler reads, plus, for call_api only, a second list of members read from the arguments' raw
 * text. All entries live in one constant array, and findBackendTool is the only way in.
 */
#include "mcpserve/tool_table.h"

#include "mcpserve/catalog/tool_handlers.h"
#include "mcpserve/codex/tool_handlers.h"
#include "mcpserve/sessions/tool_handlers.h"
#include "mcpserve/skills/tool_handlers.h"

namespace mcpserve {
namespace {

// The argument members each handler reads: its schema's properties, and for the work-graph
// session listing also "session_id", which both work-graph listings read.
constexpr std::string_view kInstallSkill[] = {"skill_id", "target", "project_local"};
constexpr std::string_view kSearchAPIs[] = {"query", "tag"};
constexpr std::string_view kListAgentSessions[] = {"worker_id", "include_ended", "limit"};
constexpr std::string_view kGetWorkerWorkGraph[] = {"worker_id"};
// Shared by list_work_graph_sessions and list_work_graph_relations, so a member added here reaches
// both listings at once.
constexpr std::string_view kListWorkGraph[] = {"worker_id", "session_id", "cursor", "limit"};
constexpr std::string_view kDiscoverProfiles[] = {"worker_id", "search_root"};
constexpr std::string_view kRecordUserRule[] = {"rule"};
constexpr std::string_view kWaitSessionStart[] = {"session_id", "timeout_seconds"};
constexpr std::string_view kSendSessionInput[] = {"session_id", "prompt", "client_command_id"};
constexpr std::string_view kCallAPI[] = {"api_id", "inputs", "endpoint_id"};
// call_api reads "inputs" from the arguments' text, building only what its endpoint needs.
constexpr std::string_view kCallAPIText[] = {"inputs"};
constexpr std::string_view kGetAPIJob[] = {"api_id", "job_id", "endpoint_id"};
constexpr std::string_view kSyncWorkspace[] = {"project_local"};
constexpr std::string_view kUseUserSecret[] = {"secret_ref", "name"};
constexpr std::string_view kNotifyWorkComplete[] = {"one_line_summary", "detailed_summary",
                                                    "status"};
constexpr std::string_view kDisplayWorkProgress[] = {"one_line_summary", "detailed_summary"};
constexpr std::string_view kDisplayWorkPlan[] = {"one_line_task_summary", "plan"};
constexpr std::string_view kSessionHistory[] = {"cursor", "max_chars", "session_id", "offset"};

// Entries given {} read no argument members. Names are all distinct, so entry order does not
// change any lookup; a repeated name would leave the later entry unreachable, because the lookup
// returns the first match.
constexpr BackendTool kBackendTools[] = {
    {"install_skill", installSkill, kInstallSkill},
    {"search_apis", searchAPIs, kSearchAPIs},
    {"list_agent_sessions", listAgentSessions, kListAgentSessions},
    {"get_worker_work_graph", getWorkerWorkGraph, kGetWorkerWorkGraph},
    {"list_work_graph_sessions", listWorkGraphSessions, kListWorkGraph},
    {"list_work_graph_relations", listWorkGraphRelations, kListWorkGraph},
    {"start_agent_session", startAgentSession, kStartAgentSessionMembers},
    {"discover_and_register_codex_profiles", discoverProfiles, kDiscoverProfiles},
    {"record_session_user_rule", recordUserRule, kRecordUserRule},
    {"list_session_user_rules", listUserRules, {}},
    {"wait_agent_session_start", waitSessionStart, kWaitSessionStart},
    {"send_input_to_agent_session", sendSessionInput, kSendSessionInput},
    {"call_api", callAPI, kCallAPI, kCallAPIText},
    {"get_api_job", getAPIJob, kGetAPIJob},
    {"get_workspace", getWorkspace, {}},
    {"sync_workspace", syncWorkspace, kSyncWorkspace},
    {"use_user_secret", useUserSecret, kUseUserSecret},
    {"notify_work_complete", notifyWorkComplete, kNotifyWorkComplete},
    {"display_work_progress_to_user", displayWorkProgress, kDisplayWorkProgress},
    {"display_work_plan_to_user", displayWorkPlan, kDisplayWorkPlan},
    {"session_history", sessionHistory, kSessionHistory},
};

}  // namespace

// A linear scan over the 21 entries with an exact, case-sensitive comparison: "call_api" finds its
// entry, while "Call_API" or "call_api " gives nullptr. The returned pointer is into the constant
// table, so it stays valid for the whole program.
const BackendTool* findBackendTool(std::string_view name) {
  for (const BackendTool& tool : kBackendTools) {
    if (tool.name == name) return &tool;
  }
  return nullptr;
}

}  // namespace mcpserve
