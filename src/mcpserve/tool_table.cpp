#include "mcpserve/tool_table.h"

#include "mcpserve/catalog/tool_handlers.h"
#include "mcpserve/codex/tool_handlers.h"
#include "mcpserve/sessions/tool_handlers.h"
#include "mcpserve/skills/tool_handlers.h"

namespace mcpserve {
namespace {

constexpr BackendTool kBackendTools[] = {
    {"install_skill", installSkill},
    {"search_apis", searchAPIs},
    {"list_agent_sessions", listAgentSessions},
    {"get_worker_work_graph", getWorkerWorkGraph},
    {"list_work_graph_sessions", listWorkGraphSessions},
    {"list_work_graph_relations", listWorkGraphRelations},
    {"start_agent_session", startAgentSession},
    {"discover_and_register_codex_profiles", discoverProfiles},
    {"record_session_user_rule", recordUserRule},
    {"list_session_user_rules", listUserRules},
    {"wait_agent_session_start", waitSessionStart},
    {"send_input_to_agent_session", sendSessionInput},
    {"call_api", callAPI},
    {"get_api_job", getAPIJob},
    {"get_workspace", getWorkspace},
    {"sync_workspace", syncWorkspace},
    {"use_user_secret", useUserSecret},
    {"notify_work_complete", notifyWorkComplete},
    {"display_work_progress_to_user", displayWorkProgress},
    {"display_work_plan_to_user", displayWorkPlan},
    {"session_history", sessionHistory},
};

}  // namespace

const BackendTool* findBackendTool(std::string_view name) {
  for (const BackendTool& tool : kBackendTools) {
    if (tool.name == name) return &tool;
  }
  return nullptr;
}

}  // namespace mcpserve
