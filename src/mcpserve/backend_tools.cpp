/*
 * Holds the fixed table of backend tool names and finds an entry by exact name with a linear scan.
 */
#include "mcpserve/backend_tools.h"

namespace mcpserve {
namespace {

// Names are compared whole, so each name should appear once; with a duplicate, findBackendTool
// would return the earlier entry.
constexpr BackendTool kTools[] = {
    {"install_skill", nullptr},
    {"search_apis", nullptr},
    {"list_agent_sessions", nullptr},
    {"get_worker_work_graph", nullptr},
    {"list_work_graph_sessions", nullptr},
    {"list_work_graph_relations", nullptr},
    {"start_agent_session", nullptr},
    {"discover_and_register_codex_profiles", nullptr},
    {"record_session_user_rule", nullptr},
    {"list_session_user_rules", nullptr},
    {"wait_agent_session_start", nullptr},
    {"send_input_to_agent_session", nullptr},
    {"call_api", nullptr},
    {"get_api_job", nullptr},
    {"get_workspace", nullptr},
    {"sync_workspace", nullptr},
    {"use_user_secret", nullptr},
    {"notify_work_complete", nullptr},
    {"display_work_progress_to_user", nullptr},
    {"display_work_plan_to_user", nullptr},
    {"session_history", nullptr},
};

}  // namespace

const BackendTool* findBackendTool(std::string_view name) {
  for (const BackendTool& tool : kTools) {
    // The comparison is byte for byte and case-sensitive, so "Call_API" finds nothing and gives
    // nullptr.
    if (tool.name == name) return &tool;
  }
  return nullptr;
}

}  // namespace mcpserve
